#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>

class QTcpSocket;

// The client end of one websocket (RFC 6455) over a TCP or TLS socket. Text
// messages are handed over as their UTF-8 bytes, straight from the read
// buffer, so a message is never decoded and encoded again on its way in.
// Only the answer 101 opens it: a redirect or any other answer fails it,
// so the request's query never goes anywhere but the address given.
class WebSocketConnection : public QObject
{
    Q_OBJECT

public:
    // A message or frame announced larger than maxMessageBytes fails the connection.
    explicit WebSocketConnection(qint64 maxMessageBytes, QObject *parent = nullptr);
    ~WebSocketConnection() override;

    // ws:// or wss://; TLS is checked as for every other connection.
    void open(const QUrl &url);
    void sendText(QByteArrayView text);
    void sendBinary(QByteArrayView data);
    // Ends the connection quietly: a close frame is sent when the connection is
    // open, and the socket stays until the server has answered it (or a grace
    // period is over), so what was written last still arrives.
    void close();

signals:
    void opened();
    // The views are valid during the call only.
    void textReceived(QByteArrayView text);
    void binaryReceived(QByteArrayView data);
    // At most once, never after close(). closedByPeer tells an orderly end by
    // the server from a failure; description carries no query.
    void failed(bool closedByPeer, const QString &description);

private:
    enum class Opcode : quint8 { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

    void onConnected();
    void onReadyRead();
    // Reads the server's answer to the upgrade; false while it is incomplete.
    bool readHandshake();
    // Reads every whole frame in the buffer; false once the connection failed.
    bool readFrames();
    bool deliver(Opcode opcode, QByteArrayView payload);
    void writeFrame(Opcode opcode, QByteArrayView payload);
    void fail(bool closedByPeer, const QString &description);
    void release();

    qint64 m_maxMessageBytes;
    QTcpSocket *m_socket = nullptr;
    QUrl m_url;
    QByteArray m_key;
    QByteArray m_buffer;
    // A fragmented message being collected, and its kind.
    QByteArray m_fragments;
    Opcode m_fragmentsOpcode = Opcode::Continuation;
    bool m_upgraded = false;
    bool m_reading = false;
    bool m_done = false;
    QRandomGenerator m_masks;
};
