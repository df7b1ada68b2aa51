/*
 * Ties a conversation's engine, sender, downloads and message actions to a chat page, building
 * them together when the conversation's identity changes and tearing them down together. The
 * engine starts with its full document read on hold and may go on once its newest records have had
 * a frame to be drawn in; the opened document then brings the message actions. What these parts
 * report comes back through signals and ends in the notice center, some of it with a retry button.
 * Input from the page goes the other way, through pointers that are checked first, so with no
 * conversation open it changes nothing.
 */
#include "screens/chat_screen_state.h"

#include "api/message_actions_service.h"
#include "conversation/download_service.h"
#include "conversation/download_settler.h"
#include "conversation/message_actions.h"
#include "conversation/multi_select_controller.h"
#include "l10n/l10n.h"
#include "platform/file_launcher.h"
#include "platform/share_sheet.h"
#include "realtime/websocket_service.h"
#include "screens/storage_info_state.h"
#include "storage/conversation_document.h"
#include "storage/local_storage_service.h"
#include "theme/app_theme.h"
#include "widgets/file_dialog_check.h"
#include "widgets/notice_center.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace {
// Shared by the screens built without a services source of their own. It is read each time a
// conversation opens, so a new source does not reach engines that already run.
ChatScreenState::ServicesSource windowServices;

const QColor kInfoBlue(0x1E, 0x88, 0xE5);
const QColor kWarningColor(0xFF, 0x98, 0x00);
// Red 600, the history page's failure.
const QColor kHistoryFailureRed(0xE5, 0x39, 0x35);
constexpr int kLoadingMoreNoticeMs = 2000;
constexpr int kUploadFailureMs = 5000;
constexpr int kDownloadFailureMs = 5000;
// A window that draws nothing for this long (unexposed meanwhile) holds the
// whole read no longer. Real time on purpose: a frame on a loaded machine can
// take well over a second, and the read must not overtake it.
constexpr int kFirstFrameWaitMs = 10000;
} // namespace

ChatScreenServices ChatScreenServices::application()
{
    return { ConversationEngine::applicationServices(), DownloadService::instance(), DownloadSettler::instance(),
        &FileLauncher::instance(), &ShareSheet::instance() };
}

ChatScreenState::ChatScreenState(QObject *parent)
    : ChatScreenState([] { return windowServices ? windowServices() : ChatScreenServices::application(); }, parent)
{ }

ChatScreenState::ChatScreenState(ServicesSource services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_multiSelect(std::make_unique<MultiSelectController>())
{ }

ChatScreenState::~ChatScreenState()
{
    // Letting the members go by themselves would skip the engine's dispose(), which is called only
    // in closeEngine.
    closeEngine();
}

void ChatScreenState::closeEngine()
{
    // The handler's steps that still wait find it gone and change nothing.
    m_actions.reset();
    // The order matters from here on: the sender and the downloads were built on a reference to
    // the engine, so both go before it, and the engine is disposed of before it is destroyed. With
    // nothing open these steps do nothing.
    m_storageInfo.reset();
    m_downloads.reset();
    m_sender.reset();
    if (m_engine)
        m_engine->dispose();
    m_engine.reset();
}

void ChatScreenState::setWindowServices(ServicesSource services)
{
    windowServices = std::move(services);
}

void ChatScreenState::setConversation(const QVariantMap &conversation)
{
    if (conversation == m_conversation)
        return;
    const ConversationTarget before = ConversationTarget::fromRecord(m_conversation);
    const ConversationTarget after = ConversationTarget::fromRecord(conversation);
    // Stored before openEngine runs, which takes its target from this member and not from an
    // argument.
    m_conversation = conversation;
    emit conversationChanged();
    // A new record of the same conversation (a renamed group) keeps its engine.
    if (!m_engine || before.id != after.id || before.groupId != after.groupId || before.peerId != after.peerId)
        openEngine();
}

void ChatScreenState::setNotices(NoticeCenter *notices)
{
    if (notices == m_notices)
        return;
    // The signal handlers look at this pointer when they fire, so a center set after the engine
    // was opened serves it as well, and one destroyed meanwhile reads as null.
    m_notices = notices;
    emit noticesChanged();
}

// Replaces the engine and all that is built on it by new ones for the current record. A record
// without an id leaves the screen with none of them, but the signals at the end still go out, so
// that bindings read the empty values.
void ChatScreenState::openEngine()
{
    // Remembered now because closeEngine clears the pointer. The signal tells the page to let go
    // of the old handler; makeActions emits it again when the new one exists.
    const bool hadActions = m_actions != nullptr;
    closeEngine();
    // The controller stays the same across conversations, as its constant property promises, so a
    // selection made in the previous one has to be ended here.
    m_multiSelect->exitMultiSelectMode();
    if (hadActions)
        emit actionsChanged();
    const ConversationTarget target = ConversationTarget::fromRecord(m_conversation);
    if (!target.id.isEmpty()) {
        const ChatScreenServices services = m_services();
        // A view into the local copy above. The documentOpened handler can run after this function
        // has returned, so it captures the whole of `services` by value and not this reference.
        const ConversationEngine::Services &engineServices = services.engine;
        m_engine = std::make_unique<ConversationEngine>(target, engineServices);
        m_sender = std::make_unique<MessageSender>(*m_engine,
            MessageSender::Services { engineServices.storage, engineServices.preferences, engineServices.chat,
                engineServices.serverRoot, engineServices.clock });
        m_downloads = std::make_unique<ConversationDownloads>(
            *m_engine, services.downloads, services.settler, engineServices.storage, engineServices.serverRoot);
        m_socket = &engineServices.socket;
        m_storageInfo = std::make_unique<StorageInfoState>(engineServices.storage, &ConversationDownloads::formatBytes);
        // The actions work on the conversation's document, which the first load opens.
        connect(m_engine.get(), &ConversationEngine::documentOpened, this, [this, services] { makeActions(services); });
        connect(m_engine.get(), &ConversationEngine::jumpToEndRequested, this, &ChatScreenState::scrollToEndRequested);
        connect(
            m_engine.get(), &ConversationEngine::initialScrollRequested, this, &ChatScreenState::scrollToEndRequested);
        connect(m_engine.get(), &ConversationEngine::noticeRequested, this,
            [this](NoticeKind::Value kind, const QString &text, int durationMs, bool offersHistoryRetry) {
                // Only a notice that offers a retry takes the longer way below, and it gets the
                // history red whatever kind the engine sent. Without a notice center showNotice
                // drops the text.
                if (!offersHistoryRetry || !m_notices) {
                    showNotice(kind, text, durationMs);
                    return;
                }
                QPointer<ConversationEngine> engine = m_engine.get();
                m_notices->show(text, kHistoryFailureRed, durationMs, QStringLiteral("error"),
                    { L10n::instance().texts()->retry(), engine.data(), [engine] { engine->loadMoreHistory(); } });
            });
        connect(m_sender.get(), &MessageSender::noticeRequested, this, &ChatScreenState::showNotice);
        connect(m_sender.get(), &MessageSender::uploadFailed, this,
            [this](const QString &text, const QString &path, const QString &name, const QString &type) {
                if (!m_notices)
                    return;
                // The button's action keeps its own copies of path, name and type, since the
                // signal's references are good only while it is being emitted.
                QPointer<MessageSender> sender = m_sender.get();
                m_notices->show(text, AppTheme::errorRed(), kUploadFailureMs, QString(),
                    { L10n::instance().texts()->retry(), sender.data(),
                        [sender, path, name, type] { sender->retryUpload(path, name, type); } });
            });
        connect(m_downloads.get(), &ConversationDownloads::noticeRequested, this, &ChatScreenState::showNotice);
        // The downloads only ask for the cancel and the sender carries it out. They are connected
        // directly, so the link ends when either of them is destroyed.
        connect(m_downloads.get(), &ConversationDownloads::uploadCancelRequested, m_sender.get(),
            &MessageSender::cancelUpload);
        connect(m_downloads.get(), &ConversationDownloads::downloadFailedFinally, this,
            [this](const QString &text, const QString &messageId) {
                if (!m_notices)
                    return;
                QPointer<ConversationDownloads> downloads = m_downloads.get();
                m_notices->show(text, AppTheme::errorRed(), kDownloadFailureMs, QString(),
                    { L10n::instance().texts()->manualRetry(), downloads.data(),
                        [downloads, messageId] { downloads->manualRetryDownload(messageId); } });
            });
        connect(m_sender.get(), &MessageSender::inputTextChanged, this, &ChatScreenState::inputTextChanged);
        connect(m_sender.get(), &MessageSender::canSendChanged, this, &ChatScreenState::canSendChanged);
        // The hint's text depends on whether files are pending, so a new count announces both
        // properties.
        connect(m_sender->pendingFiles(), &PendingAttachmentsModel::countChanged, this, [this] {
            emit pendingCountChanged();
            emit inputHintChanged();
        });
        // The hold and the connections come before start(): a signal emitted while it runs would
        // otherwise find no listener, and a missed newestRecordsShown would leave the read on
        // hold.
        m_engine->holdDocumentRead();
        connect(
            m_engine.get(), &ConversationEngine::newestRecordsShown, this, &ChatScreenState::releaseReadAfterNextFrame);
        m_engine->start();
    }
    // Sent last, when the new parts are in place, because the getters behind these properties read
    // them. A new sender changes the text and the count without emitting anything itself.
    emit engineChanged();
    emit inputTextChanged();
    emit canSendChanged();
    emit pendingCountChanged();
    emit inputHintChanged();
}

void ChatScreenState::releaseReadAfterNextFrame()
{
    // The window is found through the parent, which has to be the page's item. With another
    // parent, or none, there is no frame to wait for and the read is released at once.
    const auto *screen = qobject_cast<const QQuickItem *>(parent());
    QQuickWindow *window = screen ? screen->window() : nullptr;
    ConversationEngine *engine = m_engine.get();
    if (!window || !window->isExposed()) {
        engine->releaseDocumentRead();
        return;
    }
    // The frame may be swapped on the render thread: the release is queued to the engine's.
    connect(window, &QQuickWindow::frameSwapped, engine, &ConversationEngine::releaseDocumentRead,
        Qt::SingleShotConnection);
    // A frame comes even where nothing else on screen asks for one.
    window->update();
    // The engine as context drops the timer when the conversation closes first. If a frame did
    // come, this is a second call up to ten seconds later, so releaseDocumentRead has to put up
    // with being repeated.
    QTimer::singleShot(kFirstFrameWaitMs, engine, &ConversationEngine::releaseDocumentRead);
}

void ChatScreenState::makeActions(const ChatScreenServices &services)
{
    // A second documentOpened from the same engine finds the handler in place and leaves it, with
    // any work it has under way.
    if (m_actions || !m_engine || !m_engine->document())
        return;
    const ConversationEngine::Services &engine = services.engine;
    MessageActionHandler::Services actionServices;
    actionServices.actions
        = std::make_shared<MessageActionsService>(engine.serverRoot, engine.preferences, engine.clock);
    actionServices.document = m_engine->document();
    actionServices.files = services.files ? services.files : &FileLauncher::instance();
    actionServices.shareSheet = services.shareSheet ? services.shareSheet : &ShareSheet::instance();
    actionServices.serverRoot = engine.serverRoot;
    // Captures the address of the storage itself, because `engine` refers to the caller's
    // services, which may be gone by the time the handler calls this.
    actionServices.cachedFile
        = [storage = &engine.storage](QString fileUrl) { return storage->getFileFromCache(fileUrl); };
    // A plain pointer is enough here: closeEngine destroys the handler before the downloads.
    actionServices.downloadForSaving = [downloads = m_downloads.get()](QString fileUrl, QString fileName) {
        return downloads->downloadFileForSaving(std::move(fileUrl), std::move(fileName));
    };
    actionServices.multiSelect = m_multiSelect.get();
    m_actions = std::make_unique<MessageActionHandler>(std::move(actionServices));
    connect(m_actions.get(), &MessageActionHandler::noticeRequested, this,
        [this](const QString &text, const QColor &color, int durationMs) {
            if (m_notices)
                m_notices->show(text, color, durationMs);
        });
    connect(m_actions.get(), &MessageActionHandler::inputTextReplaced, this, &ChatScreenState::setInputText);
    emit actionsChanged();
}

void ChatScreenState::shareSelected()
{
    // The actions exist only once the conversation's document is open.
    if (!m_actions)
        return;
    const ConversationDocument &document = *m_engine->document();
    QList<QJsonObject> records;
    for (const QString &id : m_multiSelect->selectedMessages()) {
        // An id whose message has left the document has no row and is skipped: with three selected
        // and one of them gone, two are shared. The records follow the order of the selection, not
        // that of the document.
        const qsizetype row = document.rowOf(id);
        if (row >= 0)
            records.append(document.at(row));
    }
    m_actions->batchShareToSystem(records);
}

void ChatScreenState::deleteSelected()
{
    // The ids go on unfiltered here, while shareSelected leaves out those without a row.
    if (m_actions)
        m_actions->batchDeleteMessages(m_multiSelect->selectedMessages());
}

void ChatScreenState::loadStorageInfo()
{
    if (!m_engine || !m_storageInfo)
        return;
    m_storageInfo->load();
    // These values are set by name, so renaming a property in StorageInfoState would not break the
    // build: setProperty would quietly add a dynamic one instead.
    m_storageInfo->setProperty("processedMessageIds", m_engine->processedMessageIdCount());
    m_storageInfo->setProperty("timestampRecords", m_engine->messageIdTimestampCount());
    m_storageInfo->setProperty("interfaceMessages", m_engine->model()->rowCount());
    m_storageInfo->setProperty("connected", m_socket && m_socket->isConnected());
    // An invalid date stands for no message received so far.
    m_storageInfo->setProperty("lastMessageReceived", m_engine->lastMessageReceivedTime().value_or(QDateTime()));
}

void ChatScreenState::clearDuplicationRecords()
{
    if (!m_engine)
        return;
    m_engine->forceClearDuplicationRecords();
    showNotice(NoticeKind::Plain, L10n::instance().texts()->forcedCleanupComplete(), 4000);
}

bool ChatScreenState::canOpenFilePicker()
{
    QQmlEngine *engine = qmlEngine(this);
    // An object created outside QML has no engine. That counts as a problem too, so the user gets
    // the notice and not a button that does nothing.
    const QString problem = engine ? FileDialogCheck::problem(*engine) : QStringLiteral("no QML engine");
    if (problem.isEmpty())
        return true;
    showNotice(NoticeKind::Error, L10n::instance().texts()->selectFileFailed(problem), 4000);
    return false;
}

void ChatScreenState::setInputText(const QString &text)
{
    // Skipping an equal text keeps a field bound in both directions from echoing its own change.
    // Without a sender the text is dropped.
    if (m_sender && text != m_sender->inputText())
        m_sender->setInputText(text);
}

QString ChatScreenState::inputHint() const
{
    const AppLocalizations &texts = *L10n::instance().texts();
    return pendingCount() > 0 ? texts.addDescriptionText() : texts.inputMessageHintDesktop();
}

bool ChatScreenState::submit()
{
    if (!m_sender || !m_sender->canSend())
        return false;
    // Announced before send(), while the text is certain to be still in the sender; "  hi "
    // reaches the listeners as "hi".
    emit sendRequested(m_sender->inputText().trimmed());
    m_sender->send();
    return true;
}

bool ChatScreenState::handleInputKey(int key, int modifiers, bool autoRepeat)
{
    // Only a key's first press counts; its repeats pass on, as every other key does.
    if (autoRepeat || key != Qt::Key_Return || (modifiers & Qt::ShiftModifier))
        return false;
    // The result is ignored on purpose: Enter with nothing to send is still taken, so it adds no
    // line break to the field.
    submit();
    return true;
}

bool ChatScreenState::refreshRequested()
{
    if (!m_engine || !m_engine->hasMoreHistory() || m_engine->isLoadingMore())
        return false;
    // Shown first, so that a failure loadMoreHistory reports right away comes after this notice
    // and not before it.
    showNotice(NoticeKind::Info, L10n::instance().texts()->loadingMoreMessages(), kLoadingMoreNoticeMs);
    m_engine->loadMoreHistory();
    return true;
}

void ChatScreenState::reportScroll(bool laidOut, qreal distanceToEnd)
{
    if (m_engine)
        m_engine->setScrollState(laidOut, distanceToEnd);
}

QVariantList ChatScreenState::records() const
{
    // The list is a snapshot: later changes to the conversation do not reach it, and it is empty
    // while no engine is open.
    QVariantList list;
    if (m_engine && m_engine->document()) {
        for (const QJsonObject &record : m_engine->document()->records())
            list.append(record.toVariantMap());
    } else if (const ConversationModel *rows = model()) {
        // The newest records, shown while the whole conversation is read.
        for (int row = 0; row < rows->rowCount(); ++row)
            list.append(rows->get(row));
    }
    return list;
}

void ChatScreenState::showNotice(NoticeKind::Value kind, const QString &text, int durationMs)
{
    if (!m_notices)
        return;
    // There is no default label, so the compiler can warn when a kind is added and not handled
    // here.
    switch (kind) {
    case NoticeKind::Plain:
        m_notices->show(text, QColor(), durationMs);
        return;
    case NoticeKind::Error:
        m_notices->showError(text, durationMs);
        return;
    case NoticeKind::Success:
        m_notices->showSuccess(text, durationMs);
        return;
    case NoticeKind::Warning:
        m_notices->show(text, kWarningColor, durationMs);
        return;
    case NoticeKind::Info:
        m_notices->show(text, kInfoBlue, durationMs);
        return;
    }
}
