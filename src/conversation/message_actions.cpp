// What the user can do with one message, and doing it.
#include "conversation/message_actions.h"

#include "api/message_actions_service.h"
#include "conversation/multi_select_controller.h"
#include "l10n/l10n.h"
#include "platform/file_launcher.h"
#include "platform/share_sheet.h"
#include "storage/conversation_document.h"
#include "storage/message_record.h"
#include "utils/console.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QFileInfo>

#include <QCoroSignal>

namespace {
const QColor kGrey(0xFF616161);
const QColor kGreen(0xFF43A047);
const QColor kBlue(0xFF1E88E5);
const QColor kRed(0xFFE53935);
const QColor kNoticeGreen(0xFF4CAF50);
const QColor kNoticeRed(0xFFF44336);
const QColor kNoticeBlue(0xFF2196F3);
const QColor kNoticeOrange(0xFFFF9800);
// How long a refusal of the file previews' error notice shows.
constexpr int kShownErrorMs = 2000;

// A path in a record is no proof that the file is still there, so it is checked on disk each time.
// A directory does not pass.
bool existingFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// What kept the share sheet from opening, in the reader's words; empty when it opened.
QString sheetRefusal(const std::optional<FailureText> &refused)
{
    return refused ? refused->shown() : QString();
}
} // namespace

// Gives a field as text whatever its JSON type: the number 42 becomes "42", while a missing or
// null field, an object or a list becomes an empty string. The handler relies on this to treat
// absent and empty fields alike.
QString MessageActionMenu::textOf(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return {};
    if (value.isString())
        return value.toString();
    return value.toVariant().toString();
}

bool MessageActionMenu::hasText(const QJsonObject &message)
{
    return !textOf(message.value(QStringLiteral("text"))).isEmpty();
}

// Needs both a file type and a non-empty name. Whether the file can be reached is not asked here;
// localFileFor() finds that out when the user acts.
bool MessageActionMenu::hasFile(const QJsonObject &message)
{
    const QJsonValue type = message.value(QStringLiteral("fileType"));
    return !type.isUndefined() && !type.isNull() && !textOf(message.value(QStringLiteral("fileName"))).isEmpty();
}

// Builds the menu in its display order. A message with text alone gets Copy, ShareToSystem and
// Delete; a file without text gets ShareToSystem, OpenFileLocation and Delete. Delete has no
// condition, so the menu is never empty.
QList<MessageActionRow> MessageActionMenu::rows(const QJsonObject &message)
{
    const AppLocalizations *texts = L10n::instance().texts();
    QList<MessageActionRow> rows;
    if (hasText(message))
        rows.append({ MessageAction::Copy, QStringLiteral("contentCopy"), texts->copy(), kGrey });
    if (hasFile(message) || hasText(message))
        rows.append({ MessageAction::ShareToSystem, QStringLiteral("share"), texts->share(), kGreen });
    if (hasFile(message))
        rows.append(
            { MessageAction::OpenFileLocation, QStringLiteral("folderOpen"), texts->openFileLocation(), kBlue });
    rows.append({ MessageAction::Delete, QStringLiteral("delete"), texts->delete_(), kRed });
    return rows;
}

MessageActionHandler::MessageActionHandler(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{ }

QVariantList MessageActionHandler::menuRows(const QVariantMap &message) const
{
    QVariantList rows;
    for (const MessageActionRow &row : MessageActionMenu::rows(QJsonObject::fromVariantMap(message))) {
        // The action travels as a plain int and comes back through trigger(), which checks its
        // range before casting it.
        rows.append(QVariantMap { { QStringLiteral("action"), int(row.action) }, { QStringLiteral("icon"), row.icon },
            { QStringLiteral("label"), row.label }, { QStringLiteral("color"), row.color } });
    }
    return rows;
}

void MessageActionHandler::trigger(int action, const QVariantMap &message)
{
    // Takes Copy as the lowest action and OpenFileLocation as the highest, so an action added
    // outside these two would be ignored here until the bounds are changed.
    if (action < MessageAction::Copy || action > MessageAction::OpenFileLocation)
        return;
    // The returned task is not kept: a QCoro task starts at once and runs on after its handle is
    // gone.
    handleMessageAction(MessageAction::Value(action), QJsonObject::fromVariantMap(message));
}

// lifetime: a case that waits ends with its wait; no case touches the handler after one
QCoro::Task<> MessageActionHandler::handleMessageAction(MessageAction::Value action, QJsonObject message)
{
    // Ids may be numbers or strings in the JSON; the text form is what the document and the
    // services are given.
    const QString id = JsonId::text(message.value(QStringLiteral("id")));
    switch (action) {
    case MessageAction::Copy:
        co_await copyMessage(message);
        break;
    case MessageAction::Revoke:
        co_await revokeMessage(id);
        break;
    case MessageAction::Delete:
        co_await deleteMessage(id);
        break;
    case MessageAction::Forward:
        emit inputTextReplaced(MessageActionsService::formatMessageForForward(message));
        notice(L10n::instance().texts()->messageContentAddedToInput());
        break;
    case MessageAction::Favorite:
        notice(m_services.actions->favoriteMessage(message) ? L10n::instance().texts()->addedToFavorites()
                                                            : L10n::instance().texts()->favoriteFailed());
        break;
    case MessageAction::Unfavorite:
        notice(m_services.actions->unfavoriteMessage(id) ? L10n::instance().texts()->removedFromFavorites()
                                                         : L10n::instance().texts()->unfavoriteFailed());
        break;
    case MessageAction::MultiSelect:
        // The multi-select controller is optional; without one the action does nothing.
        if (m_services.multiSelect) {
            m_services.multiSelect->enterMultiSelectMode();
            m_services.multiSelect->selectMessage(id);
        }
        break;
    case MessageAction::SaveToLocal:
        notice(MessageActionMenu::textOf(message.value(QStringLiteral("fileName"))).isEmpty()
                ? L10n::instance().texts()->fileInfoIncomplete()
                : L10n::instance().texts()->mobileOnlyFeature());
        break;
    case MessageAction::ShareToSystem:
        co_await shareMessageToSystem(message);
        break;
    case MessageAction::OpenFileLocation:
        co_await openFileLocationFromMessage(message);
        break;
    }
}

void MessageActionHandler::notice(const QString &text, const QColor &color, int durationMs)
{
    emit noticeRequested(text, color, durationMs);
}

// Asks through one signal and resumes on another, which answerConfirmation() emits. Waiting starts
// only after confirmationRequested has returned, so the answer has to be given later and not from
// inside a slot of that signal. Callers must test their own guard before they touch the handler
// again.
QCoro::Task<bool> MessageActionHandler::showConfirmDialog(
    QString title, QString content, QString confirmLabel, bool destructive)
{
    emit confirmationRequested(title, content, confirmLabel, destructive);
    const bool confirmed = co_await qCoro(this, &MessageActionHandler::confirmationAnswered);
    co_return confirmed;
}

void MessageActionHandler::answerConfirmation(bool confirmed)
{
    emit confirmationAnswered(confirmed);
}

QCoro::Task<> MessageActionHandler::copyMessage(QJsonObject message)
{
    if (!MessageActionMenu::hasText(message))
        co_return;
    if (m_services.actions->copyMessageText(MessageActionMenu::textOf(message.value(QStringLiteral("text")))))
        notice(L10n::instance().texts()->copiedToClipboard());
}

QCoro::Task<> MessageActionHandler::deleteMessage(QString id)
{
    // Made before the first wait, so that it can tell afterwards whether the handler was destroyed
    // while the dialog or the request was pending.
    const LifetimeGuard self(this);
    const AppLocalizations *texts = L10n::instance().texts();
    const bool confirmed = co_await showConfirmDialog(
        texts->deleteMessageTitle(), texts->confirmDeleteSingleMessage(), texts->delete_(), true);
    if (!self || !confirmed)
        co_return;
    // This copy keeps the service alive until its request ends, even if the handler and its own
    // reference go first.
    const std::shared_ptr<MessageActionsService> actions = m_services.actions;
    const ActionResult result = co_await actions->deleteMessage(id);
    if (!self)
        co_return;
    // The service is asked first and the local record goes only after it agrees, so a refusal
    // leaves the message in the list.
    if (result) {
        notice(L10n::instance().texts()->messageDeleted());
        // The last step on purpose: the notice does not wait for the save, and nothing after it
        // needs the handler.
        co_await removeMessageFromLocal(id);
    } else {
        notice(L10n::instance().texts()->deleteFailedWithError(result.refusal().shown()));
    }
}

// Unlike a delete, a recall keeps the record in its place in the conversation and replaces its
// text, so the reader sees that something was recalled.
QCoro::Task<> MessageActionHandler::revokeMessage(QString id)
{
    const LifetimeGuard self(this);
    const AppLocalizations *texts = L10n::instance().texts();
    const bool confirmed
        = co_await showConfirmDialog(texts->recallMessage(), texts->confirmRecallMessage(), texts->recall(), false);
    if (!self || !confirmed)
        co_return;
    const std::shared_ptr<MessageActionsService> actions = m_services.actions;
    const ActionResult result = co_await actions->revokeMessage(id);
    if (!self)
        co_return;
    if (!result) {
        notice(L10n::instance().texts()->recallFailed(result.refusal().shown()));
        co_return;
    }
    notice(L10n::instance().texts()->messageRecalled());
    ConversationDocument &document = *m_services.document;
    // Written to storage only when update() returns true.
    if (document.update(id,
            { { QStringLiteral("text"), L10n::instance().texts()->messageRecalledText() },
                { QStringLiteral("isRevoked"), true } }))
        document.save();
}

QCoro::Task<> MessageActionHandler::removeMessageFromLocal(QString id)
{
    // The coroutine holds the document itself, so the save can finish without the handler.
    const std::shared_ptr<ConversationDocument> document = m_services.document;
    bool removed = false;
    // Repeats until nothing with this id is left. With two records under one id, the first two
    // calls remove them, the third returns false, and the document is saved once.
    while (document->remove(id))
        removed = true;
    if (removed)
        co_await document->save();
}

// Finds a file on this device for the message, trying the cheapest source first: the path in the
// record, then the cache, then a download. An empty result means that none of them gave an
// existing file; callers decide what to tell the user. The preparing notice appears only when a
// download really starts.
QCoro::Task<std::optional<QString>> MessageActionHandler::localFileFor(
    QJsonObject message, QString preparingText, int preparingMs)
{
    const LifetimeGuard self(this);
    const QString filePath = MessageActionMenu::textOf(message.value(QStringLiteral("filePath")));
    if (existingFile(filePath))
        co_return filePath;
    const QString storedUrl = MessageActionMenu::textOf(message.value(QStringLiteral("fileUrl")));
    if (storedUrl.isEmpty())
        co_return std::nullopt;
    // A copy of the whole set, because its callbacks must outlive their waits: a coroutine lambda
    // reads its captures from the callable, which would be gone if the handler were destroyed
    // meanwhile.
    Services services = m_services;
    // The cache and the downloads know a file by its completed address.
    const QString fileUrl = MessageRecord::completeFileUrl(storedUrl, services.serverRoot);
    if (services.cachedFile) {
        const std::optional<QString> cached = co_await services.cachedFile(fileUrl);
        // No guard is needed to return a cached path, since this touches nothing of the handler. A
        // cache entry whose file has vanished falls through to the download.
        if (cached && existingFile(*cached))
            co_return cached;
    }
    // notice() below emits from the handler, so the guard has to be tested after the cache wait.
    if (!self || !services.downloadForSaving)
        co_return std::nullopt;
    notice(preparingText, kNoticeBlue, preparingMs);
    const std::optional<QString> downloaded = co_await services.downloadForSaving(
        fileUrl, MessageActionMenu::textOf(message.value(QStringLiteral("fileName"))));
    if (downloaded && existingFile(*downloaded))
        co_return downloaded;
    co_return std::nullopt;
}

// Shares the file with its text if the file can be had, the text with the file's name if it
// cannot, or the text alone for a plain message. All three paths leave their reason in one
// variable, which stays empty when the sheet opened, and the end of the method reports it once.
QCoro::Task<> MessageActionHandler::shareMessageToSystem(QJsonObject message)
{
    const LifetimeGuard self(this);
    ShareSheet *sheet = m_services.shareSheet;
    const QString text = MessageActionMenu::textOf(message.value(QStringLiteral("text")));
    const QString fileName = MessageActionMenu::textOf(message.value(QStringLiteral("fileName")));
    QString failure;
    if (MessageActionMenu::hasFile(message)) {
        const std::optional<QString> file
            = co_await localFileFor(message, L10n::instance().texts()->preparingTheFile(), 3000);
        if (!self)
            co_return;
        // A file is shared together with the message text, which may be empty.
        if (file) {
            ShareRequest request;
            request.files.append(*file);
            request.text = text;
            request.subject = QStringLiteral("Palimo - ") + fileName;
            const std::optional<FailureText> refused = co_await sheet->share(std::move(request));
            failure = sheetRefusal(refused);
            if (self && failure.isEmpty())
                notice(L10n::instance().texts()->fileShared(fileName), kNoticeGreen, 2000);
        } else if (text.isEmpty()) {
            failure = L10n::instance().texts()->fileUnavailableNothingToShare();
        } else {
            ShareRequest request;
            const AppLocalizations *texts = L10n::instance().texts();
            // The file is named in place of being attached: the text "Hi" with a.pdf becomes "Hi",
            // a blank line, then the localized word for file in brackets and a.pdf.
            request.text = text + QStringLiteral("\n\n[") + texts->file() + QStringLiteral("] ") + fileName;
            request.subject = QStringLiteral("Palimo - ") + texts->messageShare();
            const std::optional<FailureText> refused = co_await sheet->share(std::move(request));
            failure = sheetRefusal(refused);
            // Orange and not green, because only part of the message was shared.
            if (self && failure.isEmpty())
                notice(L10n::instance().texts()->fileUnavailableTextShared(), kNoticeOrange, 3000);
        }
    } else if (!text.isEmpty()) {
        ShareRequest request;
        request.text = text;
        request.subject = L10n::instance().texts()->messageShare();
        const std::optional<FailureText> refused = co_await sheet->share(std::move(request));
        failure = sheetRefusal(refused);
        if (self && failure.isEmpty())
            notice(L10n::instance().texts()->textShared(), kNoticeGreen, 2000);
    }
    // A message with neither file nor text reaches this point with no reason set and ends without
    // a notice.
    if (self && !failure.isEmpty())
        notice(L10n::instance().texts()->shareFailedWithError(failure), kNoticeRed, 3000);
}

// Works only with files already on the device and never starts a download; a file found neither at
// its recorded path nor in the cache ends in a notice asking to download it first. Only the file
// name is required here, not the file type.
QCoro::Task<> MessageActionHandler::openFileLocationFromMessage(QJsonObject message)
{
    const LifetimeGuard self(this);
    if (MessageActionMenu::textOf(message.value(QStringLiteral("fileName"))).isEmpty()) {
        notice(L10n::instance().texts()->fileInfoIncomplete(), kNoticeRed);
        co_return;
    }
    QString path = MessageActionMenu::textOf(message.value(QStringLiteral("filePath")));
    if (!existingFile(path)) {
        const QString fileUrl = MessageActionMenu::textOf(message.value(QStringLiteral("fileUrl")));
        if (fileUrl.isEmpty()) {
            notice(L10n::instance().texts()->fileUrlMissing(), kNoticeRed);
            co_return;
        }
        // The cache is asked by the completed address, as in localFileFor(); the stored form could
        // miss an entry that exists.
        const QString url = MessageRecord::completeFileUrl(fileUrl, m_services.serverRoot);
        std::optional<QString> cached;
        // Copied into a local so that the callback lives through its own wait, whatever happens to
        // the handler.
        if (const auto cachedFile = m_services.cachedFile)
            cached = co_await cachedFile(url);
        if (!self)
            co_return;
        if (!cached || !existingFile(*cached)) {
            notice(L10n::instance().texts()->fileNotLocalDownloadFirst(), kNoticeRed);
            co_return;
        }
        path = *cached;
    }
    co_await openFileLocation(path);
}

QCoro::Task<> MessageActionHandler::openFileLocation(QString path)
{
    const LifetimeGuard self(this);
    // An empty string means that the folder was shown; anything else is the reason it was not.
    const QString refusal = co_await m_services.files->revealFile(path);
    if (!self)
        co_return;
    if (refusal.isEmpty()) {
        notice(L10n::instance().texts()->fileLocationOpened());
        co_return;
    }
    // The detailed reason goes to the console, and the user gets a general sentence instead.
    Console::line(QStringLiteral("无法打开文件位置: ") + refusal);
    notice(L10n::instance().texts()->cannotOpenFileLocation(), kNoticeRed, kShownErrorMs);
}

void MessageActionHandler::deleteSingleMessage(const QVariantMap &message)
{
    // Goes through QJsonValue so that a numeric id from the view takes the same text form as the
    // ids in the document.
    deleteSingleMessageTask(JsonId::text(QJsonValue::fromVariant(message.value(QStringLiteral("id")))));
}

// Removes the message from this device's document only: unlike deleteMessage(), it makes no call
// to the actions service.
QCoro::Task<> MessageActionHandler::deleteSingleMessageTask(QString id)
{
    const LifetimeGuard self(this);
    const AppLocalizations *texts = L10n::instance().texts();
    const bool confirmed = co_await showConfirmDialog(
        texts->deleteMessageTitle(), texts->deleteMessageConfirm(), texts->delete_(), true);
    if (!self || !confirmed)
        co_return;
    // A record without an id, or one gone meanwhile, is not reported as deleted.
    const std::shared_ptr<ConversationDocument> document = m_services.document;
    // Fetched again after the wait instead of reusing the pointer taken before the dialog opened.
    const AppLocalizations *now = L10n::instance().texts();
    // The empty id is tested first, so the document is searched only with a real one.
    const QString failure = id.isEmpty() ? now->messageIdEmpty()
        : !document->contains(id)        ? now->messageNotFoundOrDeleted()
                                         : QString();
    if (!failure.isEmpty()) {
        notice(now->deleteFailedWithError(failure));
        co_return;
    }
    co_await removeMessageFromLocal(id);
    if (self)
        notice(L10n::instance().texts()->messageDeleted(), QColor(), 2000);
}

// Gathers the texts and files of the selected records and opens the share sheet once for all of
// them. Files are fetched one after another, each possibly with its own download, so the sheet
// opens only after the last is settled.
QCoro::Task<> MessageActionHandler::batchShareToSystem(QList<QJsonObject> records)
{
    const LifetimeGuard self(this);
    ShareSheet *sheet = m_services.shareSheet;
    MultiSelectController *multiSelect = m_services.multiSelect;
    QStringList texts;
    QStringList files;
    for (const QJsonObject &record : std::as_const(records)) {
        const QString text = MessageActionMenu::textOf(record.value(QStringLiteral("text")));
        if (!text.isEmpty())
            texts.append(text);
        // Only the file type is asked for here. A record without a file name is still tried,
        // although hasFile() would not count it.
        const QJsonValue type = record.value(QStringLiteral("fileType"));
        if (type.isUndefined() || type.isNull())
            continue;
        const QString name = MessageActionMenu::textOf(record.value(QStringLiteral("fileName")));
        const std::optional<QString> file
            = co_await localFileFor(record, L10n::instance().texts()->preparingFile(name), 2000);
        if (!self)
            co_return;
        // A file that could not be had is left out and the rest is still shared. The counts below
        // cover what was gathered, not what was selected.
        if (file)
            files.append(*file);
    }
    const qsizetype f = files.size();
    const qsizetype t = texts.size();
    // Leaves selection mode on both ways out, including when the sheet refused. The guard is
    // tested before the controller is touched, as both ways follow possible waits.
    auto leave = [&] {
        if (self && multiSelect)
            multiSelect->exitMultiSelectMode();
    };
    if (f == 0 && t == 0) {
        leave();
        if (self)
            notice(L10n::instance().texts()->noContentToShare(), kNoticeOrange, 4000);
        co_return;
    }
    const AppLocalizations *words = L10n::instance().texts();
    // Two files and three texts use the combined wording, three texts alone the message wording,
    // and two files alone the file wording. The case of none at all has already returned above.
    const QString counts = f >= 1 && t >= 1 ? words->filesAndMessagesCount(f, t)
        : f == 0                            ? words->messagesCount(t)
                                            : words->filesCount(f);
    ShareRequest request;
    request.files = files;
    // A blank line between the texts keeps the messages apart for the receiver.
    request.text = texts.join(QStringLiteral("\n\n"));
    request.subject = QStringLiteral("Palimo - ") + counts;
    const std::optional<FailureText> refused = co_await sheet->share(std::move(request));
    leave();
    if (!self)
        co_return;
    if (!refused)
        notice(L10n::instance().texts()->sharedItems(counts), kNoticeGreen, 3000);
    else
        notice(L10n::instance().texts()->shareFailed(refused->shown()), kNoticeRed, 4000);
}

// Deletes the selected messages with a single request and touches the local document only after it
// succeeds. One result stands for the whole batch: on a refusal no local record is removed.
QCoro::Task<> MessageActionHandler::batchDeleteMessages(QStringList ids)
{
    const LifetimeGuard self(this);
    const AppLocalizations *texts = L10n::instance().texts();
    const bool confirmed = co_await showConfirmDialog(
        texts->batchDelete(), texts->confirmBatchDelete(ids.size()), texts->delete_(), true);
    if (!self || !confirmed)
        co_return;
    const std::shared_ptr<MessageActionsService> actions = m_services.actions;
    const ActionResult result
        = co_await actions->batchDeleteMessages(ids, L10n::instance().texts()->batchDeleteReason());
    if (!self)
        co_return;
    // Done before the result is looked at, so selection mode ends after a refusal too. A user who
    // declines the dialog keeps the selection, since that path returned earlier.
    if (m_services.multiSelect)
        m_services.multiSelect->exitMultiSelectMode();
    if (!result) {
        notice(L10n::instance().texts()->batchDeleteFailedWithError(result.refusal().shown()));
        co_return;
    }
    // Counts the ids that were asked for, which can differ from the number of records removed
    // below.
    notice(L10n::instance().texts()->batchDeleteSuccess(ids.size()));
    bool removed = false;
    for (const QString &id : std::as_const(ids)) {
        // A record without an id is never removed.
        while (!id.isEmpty() && m_services.document->remove(id))
            removed = true;
    }
    // One save covers the whole batch, and none is made when no id matched a local record.
    if (removed)
        m_services.document->save();
}
