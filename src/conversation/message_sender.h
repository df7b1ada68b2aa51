#pragma once

#include "api/chat_service.h"
#include "conversation/attachment_intake.h"
#include "conversation/conversation_engine.h"
#include "conversation/pending_attachments_model.h"
#include "utils/clock.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>

class LocalStorageService;
class PreferencesStore;

// What the user composes in one conversation and its sending: the input
// text, the pending-files strip with its intake, and the sends themselves.
// Every send first puts an optimistic record into the conversation's shared
// document, then settles it as "sent" with the server's id or as "failed".
// A send that ends after the screen has closed still settles its record in
// the document and stores it, so no record stays "sending" or "uploading".
// An upload's progress is the request's own, at most one reading per 500 ms.
class MessageSender : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A sender belongs to a conversation")
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(PendingAttachmentsModel *pendingFiles READ pendingFiles CONSTANT)

public:
    struct Services
    {
        LocalStorageService &storage;
        PreferencesStore &preferences;
        ChatService chat;
        QUrl serverRoot;
        Clock clock = systemClock();
    };

    MessageSender(ConversationEngine &engine, Services services, QObject *parent = nullptr);

    QString inputText() const { return m_inputText; }
    void setInputText(const QString &text);
    bool canSend() const { return m_canSend; }
    PendingAttachmentsModel *pendingFiles() { return &m_pending; }
    AttachmentIntake &intake() { return m_intake; }

    // Sends the input text and the pending files; nothing when both are empty.
    Q_INVOKABLE void send();
    Q_INVOKABLE void removePendingFile(const QString &id);
    Q_INVOKABLE void clearPendingFiles();
    // Files dropped on the screen.
    Q_INVOKABLE void dropFiles(const QList<QUrl> &urls);
    // Ctrl+V in the input field, and outside it.
    Q_INVOKABLE void pasteIntoField();
    Q_INVOKABLE void pasteOutsideField();
    // A file chosen in the picker is sent at once.
    Q_INVOKABLE void sendPickedFile(const QUrl &file);
    // The action of a failed upload's notice: a new send of the same file.
    Q_INVOKABLE void retryUpload(const QString &path, const QString &name, const QString &type);
    // The transfer card's cancel of an upload: its request stops (also one a
    // screen of this conversation started that has closed since), so the file
    // never reaches the conversation, and its record stays as the cancel left it.
    void cancelUpload(const QString &localId);

    // The input text and the pending files: the text first, then each file in
    // strip order, one upload after the other.
    QCoro::Task<> sendMessageWithFiles();
    QCoro::Task<> sendTextMessage(QString text);
    // False when the file could not be read (the caller stops its sends).
    QCoro::Task<bool> sendFileMessage(QString path, QString name, QString type);

    // The upload failure notice for a failed file send.
    static QString uploadFailureText(const RestResult<MessageSendResponse> &failure);

signals:
    void inputTextChanged();
    void canSendChanged();
    void noticeRequested(NoticeKind::Value kind, const QString &text, int durationMs);
    // A failed upload, shown red for 5 s with the action "Retry" (retryUpload).
    void uploadFailed(const QString &text, const QString &path, const QString &name, const QString &type);

private:
    struct Send;

    void updateCanSend();
    // A new local id: `prefix` + epoch milliseconds, one not yet in the list.
    QString newLocalId(const QString &prefix) const;
    QString targetId() const;

    QPointer<ConversationEngine> m_engine;
    ConversationTarget m_target;
    LocalStorageService &m_storage;
    PreferencesStore &m_preferences;
    // Shared with the sends in flight, which may outlive the sender.
    std::shared_ptr<ChatService> m_chat;
    QUrl m_serverRoot;
    Clock m_clock;
    PendingAttachmentsModel m_pending;
    AttachmentIntake m_intake;
    QString m_inputText;
    bool m_canSend = false;
};
