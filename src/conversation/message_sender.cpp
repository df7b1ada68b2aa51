// Composing and sending in one conversation: optimistic records settled by the server's reply.
#include "conversation/message_sender.h"

#include "config/delay_scale.h"
#include "conversation/sends_in_flight.h"
#include "conversation/transfer_meter.h"
#include "l10n/l10n.h"
#include "net/request_abort.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>

#include <QCoroTimer>

using namespace std::chrono_literals;
using MessageRecordKeys::kStatus;

namespace {
// Waited after each file of a batch, the last one included, and scaled by DelayScale.
constexpr auto kBetweenFiles = 100ms;
constexpr int kUploadNoticeMs = 5000;
constexpr int kErrorNoticeMs = 4000;
constexpr qsizetype kShownErrorLength = 50;

// Settles a send's record: through the engine while it holds the document,
// so that an echo of the own message that came first is dropped; straight in
// the document once the screen has closed, or while the engine still reads
// it (the answer came first). Then stores the conversation.
QCoro::Task<> settle(QPointer<ConversationEngine> engine, std::shared_ptr<ConversationDocument> document,
    QString localId, std::optional<QString> serverId, QJsonObject changes)
{
    // Without a server id the engine is not asked at all, so failed and cancelled sends are
    // written straight to the document under their local id.
    if (!engine || !serverId || !engine->settleOwnSend(localId, *serverId, changes)) {
        // The echo must go before the local record takes over its id, or two records would share
        // it. If the local record was deleted meanwhile, the echo stays as the message's one
        // record.
        if (serverId && *serverId != localId && document->contains(localId))
            document->remove(*serverId); // an echo another writer stored first
        // Updating "id" renames the record: one added as local id A and answered with 42 is found
        // under 42 from here on.
        if (serverId)
            changes.insert(QStringLiteral("id"), *serverId);
        document->update(localId, changes);
    }
    co_await document->save();
}

// GCC cannot build braced JSON objects inside a coroutine, so the records and
// changes are made by these plain functions.
QJsonObject statusChange(DeliveryState::Value state)
{
    return QJsonObject { { kStatus, MessageRecord::statusText(state) } };
}

// The end of an upload that did not reach the server.
QJsonObject unsentUpload(DeliveryState::Value state)
{
    // The progress reached so far is not reset; the changes touch the status and the temporary
    // mark alone.
    return QJsonObject { { kStatus, MessageRecord::statusText(state) }, { QStringLiteral("isTemporary"), false } };
}

QJsonObject textRecord(
    const QString &id, const QString &text, const QDateTime &now, const std::optional<QString> &ownId)
{
    // An unknown device id is written as null, so the key is present either way.
    return QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("text"), text },
        { QStringLiteral("timestamp"), now.toUTC().toString(Qt::ISODateWithMs) }, { QStringLiteral("isMe"), true },
        { kStatus, MessageRecord::statusText(DeliveryState::Sending) },
        { QStringLiteral("sourceDeviceId"), ownId ? QJsonValue(*ownId) : QJsonValue() } };
}

QJsonObject fileRecord(
    const QString &id, const QString &name, const QString &filePath, qint64 size, const QDateTime &now)
{
    return QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("text"), QString() },
        { QStringLiteral("fileType"), MessageRecord::fileType(name) }, { QStringLiteral("fileName"), name },
        { QStringLiteral("filePath"), filePath }, { QStringLiteral("fileSize"), size },
        { QStringLiteral("timestamp"), now.toUTC().toString(Qt::ISODateWithMs) }, { QStringLiteral("isMe"), true },
        { kStatus, MessageRecord::statusText(DeliveryState::Uploading) }, { QStringLiteral("uploadProgress"), 0.0 },
        { QStringLiteral("isTemporary"), true } };
}

QJsonObject progressChange(const TransferSample &reading)
{
    // When no estimate can be made, "eta" is written as null instead of being left out, so an
    // earlier estimate does not linger.
    return QJsonObject { { QStringLiteral("uploadProgress"), reading.progress },
        { QStringLiteral("transferSpeed"), reading.speedKBps },
        { QStringLiteral("eta"), reading.etaSeconds ? QJsonValue(*reading.etaSeconds) : QJsonValue() } };
}

// What a successful upload's reply sets, apart from the cached file.
QJsonObject sentUpload(const MessageSendResponse &answer)
{
    QJsonObject changes { { kStatus, MessageRecord::statusText(DeliveryState::Sent) },
        { QStringLiteral("isTemporary"), false }, { QStringLiteral("isLocalSent"), true },
        { QStringLiteral("uploadProgress"), 1.0 }, { QStringLiteral("transferSpeed"), 0.0 },
        { QStringLiteral("eta"), QJsonValue() } };
    // The server's name and size replace the local ones when it sends them; a missing or null
    // value leaves what the record already has.
    for (const char *key : { "fileUrl", "fileName", "fileSize" }) {
        const QJsonValue value = answer.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isNull())
            changes.insert(QLatin1String(key), value);
    }
    return changes;
}

// Without an id in the reply the result is empty, and settle then marks the record as sent while
// it keeps its local id.
std::optional<QString> messageIdOf(const MessageSendResponse &reply)
{
    const QJsonValue id = reply.value(QLatin1String("messageId"));
    if (id.isUndefined() || id.isNull())
        return std::nullopt;
    return JsonId::text(id);
}
} // namespace

// The target is copied from the engine, so a send can still name its conversation after the engine
// is gone. Members are initialised in the order of their declaration, and m_intake takes m_pending
// and m_clock, so it belongs after both.
MessageSender::MessageSender(ConversationEngine &engine, Services services, QObject *parent)
    : QObject(parent)
    , m_engine(&engine)
    , m_target(engine.target())
    , m_storage(services.storage)
    , m_preferences(services.preferences)
    , m_chat(std::make_shared<ChatService>(std::move(services.chat)))
    , m_serverRoot(std::move(services.serverRoot))
    , m_clock(std::move(services.clock))
    , m_intake(
          m_pending, [](const QString &name) { return MessageRecord::fileType(name); }, m_clock)
{
    connect(&m_pending, &PendingAttachmentsModel::countChanged, this, &MessageSender::updateCanSend);
    connect(&m_intake, &AttachmentIntake::noticeRequested, this, &MessageSender::noticeRequested);
}

void MessageSender::setInputText(const QString &text)
{
    // Stops the round trip when a bound field writes back the text it was just given.
    if (text == m_inputText)
        return;
    m_inputText = text;
    emit inputTextChanged();
    updateCanSend();
}

void MessageSender::updateCanSend()
{
    // Text of spaces alone does not count, but one pending file is enough. sendMessageWithFiles
    // opens with the same test, so the two should change together.
    const bool canSend = !m_inputText.trimmed().isEmpty() || m_pending.count() > 0;
    if (canSend == m_canSend)
        return;
    m_canSend = canSend;
    emit canSendChanged();
}

QString MessageSender::targetId() const
{
    return m_target.isGroup ? m_target.groupId : m_target.peerId;
}

QString MessageSender::newLocalId(const QString &prefix) const
{
    // Ids are checked against the list and against the sends in flight, because a send holds its
    // id before its record is in the list. If stamp 1000 is taken, 1001 is tried next.
    const std::shared_ptr<ConversationDocument> document = m_storage.openedConversation(m_target.id);
    const auto taken = [&](const QString &id) {
        return (document && document->contains(id)) || SendsInFlight::carries(m_target.id, id);
    };
    qint64 stamp = m_clock().toMSecsSinceEpoch();
    // Two sends in one millisecond still get records of their own.
    while (taken(prefix + QString::number(stamp)))
        ++stamp;
    return prefix + QString::number(stamp);
}

void MessageSender::send()
{
    // A QCoro task starts at once and runs on when its handle is dropped, so nothing has to wait
    // for it here.
    sendMessageWithFiles();
}

void MessageSender::removePendingFile(const QString &id)
{
    m_pending.remove(id);
}

void MessageSender::clearPendingFiles()
{
    m_pending.clear();
}

void MessageSender::dropFiles(const QList<QUrl> &urls)
{
    QStringList paths;
    for (const QUrl &url : urls) {
        // URLs that are not local files, such as a picture dragged from a web page, are skipped.
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    m_intake.addFiles(paths);
}

void MessageSender::pasteIntoField()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const AttachmentIntake::PasteResult result = m_intake.pasteIntoField(clipboard ? clipboard->mimeData() : nullptr);
    // Pasted text is added at the end of the field's text, whatever the cursor position.
    if (result.kind == AttachmentIntake::PasteResult::Kind::Text)
        setInputText(m_inputText + result.text);
}

void MessageSender::pasteOutsideField()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QString text = AttachmentIntake::pasteOutsideField(clipboard ? clipboard->mimeData() : nullptr);
    if (!text.isEmpty())
        setInputText(m_inputText + text);
}

void MessageSender::sendPickedFile(const QUrl &file)
{
    const std::optional<AttachmentIntake::PickedFile> picked = m_intake.acceptPicked(file.toLocalFile());
    if (!picked)
        return;
    // The guard and the file are parameters, not captures: captures die with the temporary lambda
    // at the first wait, while parameters are kept in the coroutine's own frame.
    [](LifetimeGuard<MessageSender> self, AttachmentIntake::PickedFile picked) -> QCoro::Task<> {
        const bool read = co_await self->sendFileMessage(picked.path, picked.name, picked.mimeType);
        // False means that the path is no file. Other failures are reported inside
        // sendFileMessage, so no second notice is shown for them.
        if (!read && self)
            emit self->noticeRequested(NoticeKind::Error,
                L10n::instance().texts()->selectFileFailed(
                    L10n::instance().texts()->fileNotExists() + QStringLiteral(": ") + picked.name),
                kErrorNoticeMs);
    }(LifetimeGuard(this), *picked);
}

// A retry is a new send with a record and id of its own; the failed record is not touched here.
void MessageSender::retryUpload(const QString &path, const QString &name, const QString &type)
{
    sendFileMessage(path, name, type);
}

void MessageSender::cancelUpload(const QString &localId)
{
    // Goes through the registry, where sendFileMessage left its abort handle. The record is not
    // changed here: the waiting send sees the request and settles it as cancelled.
    SendsInFlight::cancel(m_target.id, localId);
}

QCoro::Task<> MessageSender::sendMessageWithFiles()
{
    const QString text = m_inputText.trimmed();
    if (text.isEmpty() && m_pending.count() == 0)
        co_return;
    // Everything is taken before the first wait, so a second press finds nothing.
    const QList<PendingAttachment> files = m_pending.takeAll();
    setInputText(QString());

    const LifetimeGuard self(this);
    // The text goes first and each send is awaited before the next, so the records and the
    // requests keep the order text, then files.
    if (!text.isEmpty())
        co_await sendTextMessage(text);
    for (const PendingAttachment &file : files) {
        if (!self)
            co_return;
        // False comes back just for a path that is no file, and it ends the batch: the files after
        // it are not sent. A file that is too large or whose upload failed returns true, and the
        // loop goes on.
        if (!co_await self->sendFileMessage(file.path, file.name, file.type)) {
            if (self)
                emit self->noticeRequested(NoticeKind::Error,
                    L10n::instance().texts()->sendFailed(
                        L10n::instance().texts()->fileNotExists() + QStringLiteral(": ") + file.name),
                    kErrorNoticeMs);
            co_return;
        }
        co_await QCoro::sleepFor(DelayScale::scaled(kBetweenFiles));
    }
}

QCoro::Task<> MessageSender::sendTextMessage(QString text)
{
    if (text.trimmed().isEmpty())
        co_return;
    const LifetimeGuard self(this);
    // The sender may be destroyed during a wait below. These copies live in the coroutine, so a
    // send that has begun still reaches the server and settles its record without touching a
    // member.
    QPointer<ConversationEngine> engine = m_engine;
    const std::shared_ptr<ChatService> chat = m_chat;
    const ConversationTarget target = m_target;
    const QString targetId = this->targetId();
    const std::shared_ptr<ConversationDocument> document = co_await m_storage.openConversation(target.id);
    // If the screen closed while the document was opening, nothing is shown or sent. Past this
    // check members can be used again until the next wait.
    if (!document || !self)
        co_return;

    // No wait may come between choosing the id and holding it, or a second send could choose the
    // same one.
    const QString localId = newLocalId(SendsInFlight::kTextIdPrefix);
    // Carried from before its record is shown until it is settled.
    const SendsInFlight::Hold hold = SendsInFlight::hold(target.id, localId);
    // The field was cleared when the send started; what was typed since stays.
    const QJsonObject record = textRecord(localId, text, m_clock(), MessageRecord::ownDeviceId(m_preferences));
    // An engine that takes the record leaves nothing to store here. Otherwise the record goes into
    // the document directly and is saved before the request starts.
    if (!engine || !engine->appendOptimistic(record)) {
        document->append(record);
        co_await document->save();
    }
    if (engine)
        engine->requestJumpToEnd();
    if (targetId.isEmpty())
        co_return;

    // Awaited in plain statements: GCC mishandles co_await inside a conditional expression.
    RestResult<MessageSendResponse> reply = RestResult<MessageSendResponse>::failure(FailureText::asIs(QString()));
    if (target.isGroup)
        reply = co_await chat->sendGroupMessage(text, targetId);
    else
        reply = co_await chat->sendPrivateMessage(text, targetId);
    // The record is settled whether or not the sender still exists; the notice alone needs it,
    // hence the check after the wait.
    if (!reply) {
        co_await settle(engine, document, localId, std::nullopt, statusChange(DeliveryState::Failed));
        if (self)
            emit self->noticeRequested(
                NoticeKind::Error, L10n::instance().texts()->sendFailed(reply.exception().shown()), kErrorNoticeMs);
        co_return;
    }
    co_await settle(engine, document, localId, messageIdOf(reply.value()), statusChange(DeliveryState::Sent));
}

QString MessageSender::uploadFailureText(const RestResult<MessageSendResponse> &failure)
{
    // Asked before the status codes, so a timeout gets its own text even when it left no HTTP
    // status.
    if (failure.httpError() == HttpErrorKind::Timeout)
        return L10n::instance().texts()->fileUploadTimeout();
    if (failure.httpStatus() == 413)
        return L10n::instance().texts()->fileRejectedTooLarge();
    if (failure.httpStatus() == RestResult<MessageSendResponse>::kNoAnswer)
        return L10n::instance().texts()->networkErrorCheckSettings();
    const QString text = failure.exception().shown();
    // A text of 50 characters is shown whole; one of 51 is cut to 50 and followed by three dots.
    return L10n::instance().texts()->sendFileFailedWithError(
        text.size() <= kShownErrorLength ? text : text.left(kShownErrorLength) + QStringLiteral("..."));
}

QCoro::Task<bool> MessageSender::sendFileMessage(QString path, QString name, QString type)
{
    const QFileInfo info(path);
    // Directories and missing paths end here with the one false result. True means that the
    // outcome was dealt with, not that the file was sent: the size limit, a cancel and a failed
    // upload return it too.
    if (!info.isFile())
        co_return false;
    const qint64 size = info.size();
    // A file of exactly the limit passes. Nothing has been awaited yet, so the signal needs no
    // guard.
    if (size > AttachmentIntake::kMaxFileBytes) {
        emit noticeRequested(NoticeKind::Error,
            L10n::instance().texts()->fileTooLargeToSend(AttachmentIntake::sizeInMb(size)), kErrorNoticeMs);
        co_return true;
    }

    const LifetimeGuard self(this);
    QPointer<ConversationEngine> engine = m_engine;
    const std::shared_ptr<ChatService> chat = m_chat;
    const ConversationTarget target = m_target;
    const QString targetId = this->targetId();
    const QUrl serverRoot = m_serverRoot;
    // Used after the waits in place of the member, so the storage must outlive the send even when
    // the sender does not.
    LocalStorageService &storage = m_storage;
    const std::shared_ptr<ConversationDocument> document = co_await storage.openConversation(target.id);
    const std::optional<QString> storedCopy = co_await storage.copyFileToPermanentStorage(path, name);
    // Checked once after both waits, since the sender may have gone during either.
    if (!document || !self)
        co_return true;

    const QString tempId = newLocalId(SendsInFlight::kFileIdPrefix);
    // Carried from before its record is shown until it is settled.
    SendsInFlight::Hold hold = SendsInFlight::hold(target.id, tempId);
    // Without its copy in the cache (a full disk), the file is shown from where it was sent.
    const QJsonObject record = fileRecord(tempId, name, storedCopy.value_or(path), QFileInfo(path).size(), m_clock());
    if (!engine || !engine->appendOptimistic(record)) {
        document->append(record);
        co_await document->save();
    }
    if (engine)
        engine->requestJumpToEnd();
    if (targetId.isEmpty())
        co_return true;

    // The request's own progress, one reading per 500 ms, kept in memory: the
    // record is stored when the upload ends.
    auto meter = std::make_shared<TransferMeter>();
    meter->start();
    const auto abort = std::make_shared<RequestAbort>();
    // Until the handle is set here, a cancel has no request to stop; it therefore comes before the
    // upload starts.
    hold.setAbort(abort);
    // Captures shared pointers and the id but not the sender, so readings can still arrive after
    // the screen has closed.
    const auto onProgress = [document, tempId, meter, abort](qint64 sent, qint64 total) {
        // Once a cancel is requested, late readings no longer change the record.
        if (abort->isRequested())
            return;
        if (const std::optional<TransferSample> reading = meter->update(sent, total))
            document->update(tempId, progressChange(*reading));
    };
    RestResult<MessageSendResponse> reply = RestResult<MessageSendResponse>::failure(FailureText::asIs(QString()));
    // The file is read from its original path, not from the copy in storage, so it has to stay
    // there until the upload ends.
    if (target.isGroup)
        reply = co_await chat->sendGroupFile(path, name, type, targetId, onProgress, abort);
    else
        reply = co_await chat->sendPrivateFile(path, name, type, targetId, onProgress, abort);

    // An aborted request fails as well, so this must be asked before the general failure or a
    // cancel would be reported as an error. A reply that succeeded in spite of the cancel goes on
    // and is settled as sent.
    if (!reply && abort->isRequested()) {
        co_await settle(engine, document, tempId, std::nullopt, unsentUpload(DeliveryState::Cancelled));
        co_return true;
    }
    if (!reply) {
        co_await settle(engine, document, tempId, std::nullopt, unsentUpload(DeliveryState::Failed));
        // Hands over the path, name and type in the form retryUpload takes them, so the receiver
        // can offer the upload again.
        if (self)
            emit self->uploadFailed(uploadFailureText(reply), path, name, type);
        co_return true;
    }

    const MessageSendResponse &answer = reply.value();
    QJsonObject changes = sentUpload(answer);
    const QJsonValue fileUrl = answer.value(QLatin1String("fileUrl"));
    // Both are needed to link the URL to the copy. Without them the record keeps the path it was
    // shown with, and nothing is indexed.
    if (fileUrl.isString() && storedCopy) {
        // The copy made before the upload is the cached file of its URL.
        const QString absoluteUrl = MessageRecord::completeFileUrl(fileUrl.toString(), serverRoot);
        // Indexed before the record is settled, so by the time the stored record names the URL,
        // the cache already has its file.
        co_await storage.fileCache().indexFile(absoluteUrl, *storedCopy, name);
        changes.insert(QStringLiteral("filePath"), *storedCopy);
        if (engine)
            engine->addToCache(absoluteUrl, *storedCopy);
    }
    // The hold is released when the coroutine ends, after this has stored the record, so the local
    // id counts as taken until then.
    co_await settle(engine, document, tempId, messageIdOf(answer), changes);
    co_return true;
}
