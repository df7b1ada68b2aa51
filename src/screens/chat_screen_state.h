#pragma once

#include "conversation/conversation_downloads.h"
#include "conversation/conversation_engine.h"
#include "conversation/message_actions.h"
#include "conversation/message_sender.h"
#include "conversation/multi_select_controller.h"
#include "screens/storage_info_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class DownloadService;
class DownloadSettler;
class FileLauncher;
class NoticeCenter;
class ShareSheet;
class WebSocketService;

// What a conversation screen builds its conversation on.
struct ChatScreenServices
{
    ConversationEngine::Services engine;
    DownloadService &downloads;
    DownloadSettler &settler;
    // The desktop's launcher and share sheet; null: the application's.
    FileLauncher *files = nullptr;
    ShareSheet *shareSheet = nullptr;

    // The application's single instances.
    static ChatScreenServices application();
};

// The state of the conversation screen: the engine of the conversation it
// shows, the input area's rules (what Enter and the send button do, the
// button's look, the hint), the list's reports to the engine, the message
// actions with the multi-select mode, and the storage figures of the
// maintenance sheet. One exists per open conversation; a new conversation
// gets a new screen.
class ChatScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    Q_PROPERTY(ConversationModel *model READ model NOTIFY engineChanged)
    Q_PROPERTY(ConversationEngine *engine READ engine NOTIFY engineChanged)
    Q_PROPERTY(MessageSender *sender READ sender NOTIFY engineChanged)
    Q_PROPERTY(ConversationDownloads *downloads READ downloads NOTIFY engineChanged)
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(int pendingCount READ pendingCount NOTIFY pendingCountChanged)
    Q_PROPERTY(QString inputHint READ inputHint NOTIFY inputHintChanged)
    // Null until the conversation's document has been opened.
    Q_PROPERTY(MessageActionHandler *actions READ actions NOTIFY actionsChanged)
    Q_PROPERTY(MultiSelectController *multiSelect READ multiSelect CONSTANT)
    Q_PROPERTY(StorageInfoState *storageInfo READ storageInfo NOTIFY engineChanged)

public:
    using ServicesSource = std::function<ChatScreenServices()>;

    explicit ChatScreenState(QObject *parent = nullptr);
    ChatScreenState(ServicesSource services, QObject *parent = nullptr);
    ~ChatScreenState() override;

    QVariantMap conversation() const { return m_conversation; }
    void setConversation(const QVariantMap &conversation);
    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);
    ConversationEngine *engine() const { return m_engine.get(); }
    ConversationModel *model() const { return m_engine ? m_engine->model() : nullptr; }
    MessageSender *sender() const { return m_sender.get(); }
    ConversationDownloads *downloads() const { return m_downloads.get(); }

    QString inputText() const { return m_sender ? m_sender->inputText() : QString(); }
    void setInputText(const QString &text);
    bool canSend() const { return m_sender && m_sender->canSend(); }
    int pendingCount() const { return m_sender ? m_sender->pendingFiles()->count() : 0; }
    QString inputHint() const;
    MessageActionHandler *actions() const { return m_actions.get(); }
    MultiSelectController *multiSelect() const { return m_multiSelect.get(); }
    StorageInfoState *storageInfo() const { return m_storageInfo.get(); }

    // Enter in the field and the send button: starts a send of the field's
    // text and the pending files; false (and nothing changes) when there is
    // nothing to send.
    Q_INVOKABLE bool submit();
    // A key pressed in the field: Enter without Shift (other modifiers do not
    // matter) is taken (true) and submits; its repeats and every other key,
    // Shift+Enter and the keypad's Enter included, pass on to the field.
    Q_INVOKABLE bool handleInputKey(int key, int modifiers, bool autoRepeat);
    // Pull-to-refresh: asks for older history when there is more and no page
    // is on its way, with its notice; false when the pull ends at once.
    Q_INVOKABLE bool refreshRequested();
    // Where the list stands, for the engine's follow-the-end rule.
    Q_INVOKABLE void reportScroll(bool laidOut, qreal distanceToEnd);
    // The conversation's records in their order (the media viewer picks its pages from them).
    Q_INVOKABLE QVariantList records() const;

    // The multi-select toolbar's buttons, on the selection as it stands.
    Q_INVOKABLE void shareSelected();
    Q_INVOKABLE void deleteSelected();
    // The maintenance sheet: the storage figures (read off the UI thread) with
    // the engine's counters as they are now; the dialog opens once they are in.
    Q_INVOKABLE void loadStorageInfo();
    // Empties the de-duplication records (and subscribes again), with the notice.
    Q_INVOKABLE void clearDuplicationRecords();
    // Before a picker row opens the file dialog: false, with the red
    // selectFileFailed notice, when the dialog cannot be made.
    Q_INVOKABLE bool canOpenFilePicker();

    // The services of conversations that screens built by the window open; tests put their own in.
    static void setWindowServices(ServicesSource services);

signals:
    void conversationChanged();
    void noticesChanged();
    void engineChanged();
    void inputTextChanged();
    void canSendChanged();
    void pendingCountChanged();
    void inputHintChanged();
    void actionsChanged();
    // The list should jump to its newest message.
    void scrollToEndRequested();
    // A send of the field's text (trimmed) and the pending files starts.
    void sendRequested(const QString &text);

private:
    void openEngine();
    void closeEngine();
    // Lets the engine read its whole document once the window has drawn the
    // newest records (at once when it draws nothing).
    void releaseReadAfterNextFrame();
    void makeActions(const ChatScreenServices &services);
    void showNotice(NoticeKind::Value kind, const QString &text, int durationMs);

    ServicesSource m_services;
    QVariantMap m_conversation;
    QPointer<NoticeCenter> m_notices;
    std::unique_ptr<ConversationEngine> m_engine;
    std::unique_ptr<MessageSender> m_sender;
    std::unique_ptr<ConversationDownloads> m_downloads;
    std::unique_ptr<MultiSelectController> m_multiSelect;
    std::unique_ptr<MessageActionHandler> m_actions;
    std::unique_ptr<StorageInfoState> m_storageInfo;
    WebSocketService *m_socket = nullptr;
};
