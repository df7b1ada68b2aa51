#pragma once

#include "net/http_failure.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <utility>

// Reads one HTTP/1.1 answer from the bytes of its connection, as they come:
// the status line, the header section, and a body framed by Content-Length
// or by chunked transfer coding. A body that would run to the connection's
// close is refused: a close cut short (a TCP end without TLS's close_notify,
// a proxy that drops the connection) looks just like it, and Engine.IO
// servers always frame their answers. It checks every line and keeps to its
// bounds, so a server sending anything, for as long as it likes, gets a clear
// failure instead of growing memory.
class HttpResponseReader
{
public:
    // A status line and a dozen short headers; servers themselves refuse
    // request headers of 8 to 16 KiB. A generous bound still stops a header
    // that never ends from filling memory. It also bounds a chunk's size line
    // and the trailer section.
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

    enum class State { Reading, Complete, Failed };

    explicit HttpResponseReader(qint64 maxBodyBytes);

    // Takes the next bytes of the connection and returns how many of them
    // belong to this answer: none once it is complete or has failed.
    qsizetype feed(QByteArrayView bytes);
    // The connection has closed: an answer still being read fails.
    void connectionClosed();

    State state() const { return m_state; }
    int status() const { return m_status; }
    const QByteArray &reasonPhrase() const { return m_reason; }
    // The first value of a header of the answer (names in any case); empty if absent.
    QByteArray header(QByteArrayView name) const;
    QByteArray takeBody() { return std::exchange(m_body, {}); }
    // Whether the connection can carry another request after this answer.
    bool keepsConnection() const { return m_state == State::Complete && m_keepAlive; }
    // Why the answer failed, in a few words that quote nothing of it.
    const QString &error() const { return m_error; }
    HttpFailure failure() const { return m_failure; }

private:
    enum class Step { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers };

    // Appends to the line being read up to its end; the line once complete,
    // without its line ending. budget is what the line may still take.
    bool takeLine(QByteArrayView &bytes, qsizetype budget, QByteArray *line);
    // takeLine within a section (the header or the trailers) bounded as a whole; sectionBytes counts it.
    bool takeSectionLine(QByteArrayView &bytes, qsizetype &sectionBytes, QByteArray *line);
    void readStatusLine(const QByteArray &line);
    void readHeaderLine(const QByteArray &line);
    void readTrailerLine(const QByteArray &line);
    void beginBody();
    void readChunkSize(const QByteArray &line);
    void takeBodyBytes(QByteArrayView &bytes);
    void complete();
    void fail(HttpFailure failure, const QString &error);
    // The body, declared or received, would pass its bound.
    void failOverBound();

    qint64 m_maxBodyBytes;
    State m_state = State::Reading;
    Step m_step = Step::StatusLine;
    QByteArray m_line;
    qsizetype m_headBytes = 0;
    qsizetype m_trailerBytes = 0;
    int m_status = 0;
    bool m_http10 = false;
    QByteArray m_reason;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    // A field line came last in the trailer section, so a folded line may continue it.
    bool m_trailerFieldOpen = false;
    bool m_keepAlive = true;
    qint64 m_remaining = 0; // of the body or of the current chunk
    QByteArray m_body;
    QString m_error;
    HttpFailure m_failure = HttpFailure::Malformed;
};
