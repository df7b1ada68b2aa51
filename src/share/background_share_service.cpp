/*
 * Takes one share from the platform channel and posts it to a group on the server. The run first
 * asks the channel whether there is a share and what it holds, then settles the token, then the
 * target group, and only then looks at the share's type to send text, one file or a list of files.
 * Each step needs the result of the one before. An accepted upload is also recorded locally, and a
 * failed recording does not undo the success. Coroutines take their strings and maps by value,
 * because their frames outlive the caller's expression.
 */
#include "share/background_share_service.h"

#include "api/device_auth_service.h"
#include "config/app_settings.h"
#include "config/delay_scale.h"
#include "net/multipart_form.h"
#include "net/rest_path.h"
#include "platform/share_channel.h"
#include "share/sent_share_records.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"
#include "utils/task_timeout.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>

#include <QCoroTimer>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {
// In the share flow only the presence of this value counts: without it the device registers again,
// even when a token is stored.
const QString kServerDeviceKey = QStringLiteral("server_device_data");
const QString kCurrentGroupKey = QStringLiteral("current_group_id");
const QString kLastSharedFileTimeKey = QStringLiteral("last_shared_file_time");
const QString kLastSharedFileGroupKey = QStringLiteral("last_shared_file_group");

// A run that meets data it cannot read ends at once, without a report.
struct Unreadable
{
    QString error;
};

// A value of the share data that must be text; null when absent.
QString textValue(const QVariantMap &data, const QString &key, std::optional<Unreadable> &failure)
{
    // Sets the failure but does not clear it, so a caller can read several values with one
    // variable and check it once afterwards. An absent value gives a null string and an empty text
    // an empty one; callers rely on that difference.
    const QVariant value = data.value(key);
    if (!value.isValid() || value.isNull())
        return {};
    if (value.metaType().id() != QMetaType::QString) {
        failure = Unreadable { QStringLiteral("\"") + key + QStringLiteral("\" is not text") };
        return {};
    }
    return value.toString();
}

QJsonObject replyObject(const QByteArray &body)
{
    // The reply is read after the server has accepted the message, so an unreadable one gives an
    // empty object and the recording goes on with that.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        Console::line(QStringLiteral("⚠️ 解析服务器响应失败: ") + QString::fromUtf8(body.left(200)));
        return {};
    }
    return document.object();
}

QString mebibytes(qint64 bytes)
{
    // One decimal place: 1572864 bytes become "1.5".
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

BackgroundShareService::RegistrationListener &applicationRegistrationListener()
{
    // Created on first use and returned by reference, which lets the setter assign through it.
    static BackgroundShareService::RegistrationListener listener;
    return listener;
}
} // namespace

BackgroundShareService::Services BackgroundShareService::Services::application()
{
    // The values are given by position, so their order must follow the declaration of Services.
    return Services { ShareChannel::instance(), PreferencesStore::instance(), LocalStorageService::instance(),
        DeviceAuthService::instance(), AppSettings::instance().apiBase(), AppSettings::instance().serverRoot(),
        HttpClient(), systemClock(), applicationRegistrationListener() };
}

void BackgroundShareService::setApplicationRegistrationListener(RegistrationListener listener)
{
    applicationRegistrationListener() = std::move(listener);
}

BackgroundShareService::BackgroundShareService(Services services, std::stop_token stop)
    : m_services(std::move(services))
    , m_stop(std::move(stop))
{ }

QCoro::Task<ShareOutcome> BackgroundShareService::handleShareIntent(ShareProgress progress, std::stop_token stop)
{
    // The service lives in this coroutine's frame and run uses it across its waits. Awaiting here
    // keeps it alive; returning run's task unawaited would leave that task with a destroyed
    // service.
    const BackgroundShareService service(Services::application(), std::move(stop));
    co_return co_await service.run(std::move(progress));
}

QCoro::Task<ShareOutcome> BackgroundShareService::run(ShareProgress progress) const
{
    QString lastError;
    // Only a failed channel call or a value of the wrong type leads to another attempt. A timeout
    // or a missing value counts as a final answer and ends the run.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt == 1)
            progress(QStringLiteral("正在检测分享内容..."), QStringLiteral("检查是否为分享Intent"));
        else
            progress(QStringLiteral("正在检测分享内容..."),
                QStringLiteral("重新检测中 (") + QString::number(attempt) + QStringLiteral("/3)"));
        // Waits 300 ms before the first attempt and 1 s before the second and third, each passed
        // through the delay scale.
        co_await QCoro::sleepFor(DelayScale::scaled(attempt == 1 ? 300ms : 1000ms));

        // An empty optional means that the time ran out, while a reply that arrived may still
        // report a failure of its own, so both are tested.
        const std::optional<ShareChannel::Reply> intent = co_await awaitWithTimeout(
            m_services.channel.invokeMethod(QStringLiteral("isShareIntent")), DelayScale::scaled(5s));
        if (intent && intent->failed()) {
            lastError = intent->error;
            continue;
        }
        // An invalid or null value is let through here: toBool below turns it into false, which
        // ends the run as "no share" instead of trying again.
        if (intent && intent->value.isValid() && !intent->value.isNull()
            && intent->value.metaType().id() != QMetaType::Bool) {
            lastError = QStringLiteral("isShareIntent: not a boolean");
            continue;
        }
        if (!intent || !intent->value.toBool()) {
            progress(QStringLiteral("❌ No share content detected"), QStringLiteral("Please try sharing again"));
            co_return ShareOutcome::Failed;
        }

        progress(QStringLiteral("Share content detected"), QStringLiteral("Getting shared data..."));
        const std::optional<ShareChannel::Reply> data = co_await awaitWithTimeout(
            m_services.channel.invokeMethod(QStringLiteral("getSharedData")), DelayScale::scaled(10s));
        if (data && data->failed()) {
            lastError = data->error;
            continue;
        }
        if (!data || !data->value.isValid() || data->value.isNull()) {
            progress(QStringLiteral("❌ Failed to get share data"), QStringLiteral("No valid share content detected"));
            co_return ShareOutcome::Failed;
        }
        // The type must be exactly a QVariantMap, since toMap on another type would quietly give
        // an empty map.
        if (data->value.metaType().id() != QMetaType::QVariantMap) {
            lastError = QStringLiteral("getSharedData: not a map");
            continue;
        }
        // Returns whatever the sending gives. Its failures do not come back into this loop, so
        // content already sent is not sent again by another attempt.
        co_return co_await _handleShareInBackground(data->value.toMap(), progress);
    }
    // Reached only after three attempts that each ended in continue, and each of those set
    // lastError first.
    progress(QStringLiteral("❌ Share processing failed"), QStringLiteral("Error: ") + lastError);
    co_return ShareOutcome::Failed;
}

// Settles the token and the group before it reads the share's type, so an unsupported share is
// reported only after a device may have been registered and a group chosen and stored.
QCoro::Task<ShareOutcome> BackgroundShareService::_handleShareInBackground(
    QVariantMap data, ShareProgress progress) const
{
    // For data or storage errors that end the run: the reason goes to the console, and no closing
    // progress text is shown.
    const auto unexpected = [](const QString &error) {
        Console::line(QStringLiteral("❌ 后台处理分享数据失败: ") + error);
        return ShareOutcome::Failed;
    };
    PreferencesStore &preferences = m_services.preferences;

    progress(QStringLiteral("Verifying user identity..."), QStringLiteral("Checking login status"));
    // A device whose token is still on its way from the secret store is not
    // one to register; the person may give up waiting for it.
    // Named, not awaited in the condition: GCC 12 ends the temporaries of
    // such a condition too early and resumes a freed frame.
    const bool read = co_await awaitUnlessStopped(m_services.auth.storedSessionRead(), m_stop);
    // The stop token is consulted only in the wait above; a stop requested later does not
    // interrupt the sending.
    if (!read) {
        Console::line(QStringLiteral("🚫 已放弃等待认证令牌，分享内容未发送"));
        co_return ShareOutcome::Failed;
    }
    std::optional<QString> token = StoredCredentials(preferences).authToken();
    const std::optional<QString> storedDevice = preferences.getString(kServerDeviceKey);
    // Both values are required. A token without device data, or device data without a token, leads
    // to a registration.
    if (!token || !storedDevice) {
        progress(QStringLiteral("Registering device..."), QStringLiteral("Setting up authentication"));
        const auto registered = co_await m_services.auth.registerDevice();
        if (!registered) {
            Console::line(QStringLiteral("❌ 设备注册失败: ") + registered.errorText());
            progress(QStringLiteral("❌ Device registration failed"), QStringLiteral("Please login first"));
            co_return ShareOutcome::Failed;
        }
        // The token comes straight from the registration reply, not from the preferences. A reply
        // without one leaves it unset, and the check below ends the run.
        const QString issued = registered.value().json().value(QLatin1String("token")).toString();
        token = issued.isEmpty() ? std::nullopt : std::optional<QString>(issued);
        if (m_services.registered)
            m_services.registered();
        progress(QStringLiteral("Device registered successfully"), QStringLiteral("Authentication ready"));
    } else {
        Console::line(QStringLiteral("✅ 已有设备信息: ") + JsonId::text(records().sourceDeviceId()));
    }
    // Covers both ways here: a registration that gave no token, and a stored token that is an
    // empty string.
    if (!token || token->isEmpty()) {
        progress(QStringLiteral("❌ Authentication failed"), QStringLiteral("Please try again later"));
        co_return ShareOutcome::Failed;
    }

    progress(QStringLiteral("Getting target group..."), QStringLiteral("Checking current group settings"));
    std::optional<QString> groupId = preferences.getString(kCurrentGroupKey);
    // An empty stored id is treated like a missing one, since it could not name a group in the
    // request path.
    if (!groupId || groupId->isEmpty()) {
        progress(QStringLiteral("Finding available group..."), QStringLiteral("Looking for device group"));
        // The result has two layers: the outer optional is empty on a timeout, and the inner
        // result may hold an error. The branches below must test them in that order before value()
        // is used.
        const auto profile = co_await awaitWithTimeout(m_services.auth.getProfile(), DelayScale::scaled(5s));
        if (!profile) {
            Console::line(QStringLiteral("❌ 自动选择群组失败: 获取设备资料超时"));
        } else if (!*profile) {
            Console::line(QStringLiteral("❌ 自动选择群组失败: ") + profile->errorText());
        } else {
            const QJsonArray groups = profile->value().json().value(QLatin1String("groups")).toArray();
            // toArray and toObject give empty values for a wrong type, so a profile without groups
            // ends as an undefined id instead of an error.
            const QJsonValue firstId = groups.isEmpty() ? QJsonValue() : groups.first().toObject().value("id");
            if (firstId.isString() && !firstId.toString().isEmpty()) {
                groupId = firstId.toString();
                // Stored so that the next share finds the group without asking for the profile. If
                // it cannot be stored, the run ends before anything is sent.
                if (!preferences.setString(kCurrentGroupKey, *groupId))
                    co_return unexpected(QStringLiteral("无法保存当前群组"));
                progress(QStringLiteral("Group selected automatically"), QStringLiteral("Using first available group"));
            }
        }
        // The common end of a timeout, a failed request and a profile without a usable first
        // group.
        if (!groupId || groupId->isEmpty()) {
            progress(QStringLiteral("❌ Failed to get groups"),
                QStringLiteral("Please create a group first or try again later"));
            co_return ShareOutcome::Failed;
        }
    }

    progress(QStringLiteral("Preparing to send content..."), QStringLiteral("Target group confirmed"));
    std::optional<Unreadable> failure;
    // The first look at the share's own fields. A type that is present but not text ends the run,
    // while an absent one goes on as a null string.
    const QString type = textValue(data, QStringLiteral("type"), failure);
    if (failure)
        co_return unexpected(failure->error);

    // An absent or empty type is none of the kinds below: unsupported.
    if (type.startsWith(QLatin1String("text/"))) {
        const QString text = textValue(data, QStringLiteral("text"), failure);
        if (failure)
            co_return unexpected(failure->error);
        // An absent text comes back null and an empty one empty; isEmpty is true for both.
        if (text.isEmpty()) {
            progress(QStringLiteral("❌ Invalid share data"), QStringLiteral("Text content is missing or invalid"));
            co_return ShareOutcome::Failed;
        }
        progress(QStringLiteral("Sending message..."), QStringLiteral("Uploading text content"));
        if (!co_await _sendTextMessage(*groupId, text, *token)) {
            progress(QStringLiteral("❌ Text send failed"), QStringLiteral("Please try again later"));
            co_return ShareOutcome::Failed;
        }
        progress.end(
            QStringLiteral("✅ Text sent successfully!"), QStringLiteral("Content sent to group"), ShareOutcome::Sent);
        co_return ShareOutcome::Sent;
    }

    // Handled before the path and name are read at the top level, because in a list each entry
    // carries its own.
    if (type == u"multiple") {
        const QVariant files = data.value(QStringLiteral("files"));
        if (files.metaType().id() != QMetaType::QVariantList || files.toList().isEmpty()) {
            progress(QStringLiteral("❌ No files to send"), QStringLiteral("Share data is empty"));
            co_return ShareOutcome::Failed;
        }
        co_return co_await sendEntries(files.toList(), *groupId, *token, progress);
    }

    // Both reads share one failure variable; if both values are of the wrong type, the console
    // names the second.
    const QString path = textValue(data, QStringLiteral("path"), failure);
    const QString name = textValue(data, QStringLiteral("name"), failure);
    if (failure)
        co_return unexpected(failure->error);
    // A single file must have one of these four prefixes. Entries of a list are not held to this:
    // their type is only used to choose the file kind.
    const bool fileType = type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/"))
        || type.startsWith(QLatin1String("audio/")) || type.startsWith(QLatin1String("application/"));
    // Tests for null, not for empty, so only absent values are refused here. An empty path is
    // caught later, when the file is looked up.
    if (!fileType || path.isNull() || name.isNull()) {
        progress(QStringLiteral("❌ Unsupported share type"), QStringLiteral("Cannot handle this type of content"));
        co_return ShareOutcome::Failed;
    }
    progress(QStringLiteral("Sending file..."), name);
    if (!co_await _sendFileMessage(*groupId, path, name, type, *token)) {
        progress(QStringLiteral("❌ File send failed"), name + QStringLiteral(" upload failed"));
        co_return ShareOutcome::Failed;
    }
    // The page ends this one with its own words.
    progress(QStringLiteral("✅ File sent successfully!"), name + QStringLiteral(" sent to group"));
    co_return ShareOutcome::Sent;
}

// Sends the entries one after another, in order. A bad entry has one of two effects: a value of
// the wrong type ends the whole run, while an incomplete entry, a missing file or a failed upload
// only clears allSent and moves on.
QCoro::Task<ShareOutcome> BackgroundShareService::sendEntries(
    QVariantList entries, QString groupId, QString token, ShareProgress progress) const
{
    const QString total = QString::number(entries.size());
    progress(QStringLiteral("Preparing to send files..."), total + QStringLiteral(" files to be sent"));
    int sentCount = 0;
    bool allSent = true;
    // A run cut short by an unreadable entry ends with what it sent before it.
    const auto sentSoFar = [&sentCount] { return sentCount > 0 ? ShareOutcome::PartlySent : ShareOutcome::Failed; };
    for (qsizetype index = 0; index < entries.size(); ++index) {
        const QString number = QString::number(index + 1);
        // If the third of five entries is not a map and the first two were sent, the run returns
        // PartlySent and the last two are not tried.
        if (entries.at(index).metaType().id() != QMetaType::QVariantMap) {
            Console::line(QStringLiteral("❌ 后台处理分享数据失败: 文件 ") + number + QStringLiteral(" 不是映射"));
            co_return sentSoFar();
        }
        const QVariantMap entry = entries.at(index).toMap();
        std::optional<Unreadable> failure;
        const QString path = textValue(entry, QStringLiteral("path"), failure);
        const QString name = textValue(entry, QStringLiteral("name"), failure);
        QString mimeType = textValue(entry, QStringLiteral("type"), failure);
        if (failure) {
            Console::line(QStringLiteral("❌ 后台处理分享数据失败: ") + failure->error);
            co_return sentSoFar();
        }
        progress(QStringLiteral("Sending file ") + number + QStringLiteral("..."),
            name.isNull() ? QStringLiteral("Unknown file") : name);
        // Runs before the check for a missing name, which is harmless: a null name has no known
        // ending and gives "application/octet-stream".
        if (mimeType.isEmpty())
            mimeType = mimeTypeFromName(name);
        if (path.isNull() || name.isNull()) {
            progress(QStringLiteral("❌ File ") + number + QStringLiteral(" data error"),
                QStringLiteral("File information incomplete"));
            allSent = false;
            continue;
        }
        // Checked before the attempts, so a missing file does not go through the retries and their
        // pauses.
        const QFileInfo file(path);
        if (!file.isFile()) {
            progress(QStringLiteral("File ") + number + QStringLiteral(" not found"),
                name + QStringLiteral(" file path invalid"));
            allSent = false;
            continue;
        }
        progress(QStringLiteral("Sending file ") + number + QStringLiteral(" (") + mebibytes(file.size())
                + QStringLiteral("MB)"),
            name);

        bool sent = false;
        // Stops at the first success. The number shown counts retries, not attempts: the second
        // pass reads "Attempt 1".
        for (int attempt = 1; attempt <= kAttemptsPerFile && !sent; ++attempt) {
            if (attempt > 1) {
                progress(QStringLiteral("Retrying file ") + number,
                    QStringLiteral("Attempt ") + QString::number(attempt - 1) + QStringLiteral(" - ") + name);
                co_await QCoro::sleepFor(DelayScale::scaled(2s));
            }
            // Each attempt opens the file anew and builds a new form, so nothing half read is left
            // from the one before.
            sent = co_await _sendFileMessage(groupId, path, name, mimeType, token);
        }
        if (!sent) {
            progress(QStringLiteral("❌ File ") + number + QStringLiteral(" failed to send"),
                name + QStringLiteral(" failed after ") + QString::number(kAttemptsPerFile)
                    + QStringLiteral(" retries"));
            allSent = false;
            continue;
        }
        ++sentCount;
        progress(QStringLiteral("✅ File ") + number + QStringLiteral(" sent successfully"),
            QStringLiteral("Completed ") + QString::number(sentCount) + u'/' + total + QStringLiteral(" files"));
        // The pause comes only after a successful upload with another entry to follow. Failed
        // entries skip it through continue, and the last one has nothing to wait for.
        if (index + 1 < entries.size()) {
            progress(QStringLiteral("Waiting for server processing..."),
                QStringLiteral("Ensuring file is completely uploaded"));
            co_await QCoro::sleepFor(DelayScale::scaled(3s));
        }
    }
    // The caller refuses an empty list, so allSent here means that at least one file was sent and
    // that the count equals the total.
    if (allSent) {
        progress.end(QStringLiteral("✅ All files sent successfully!"),
            QStringLiteral("Sent ") + total + QStringLiteral(" files to current group"), ShareOutcome::Sent);
        co_return ShareOutcome::Sent;
    }
    // Its count stays in view until the page ends the run with its own words.
    progress(QStringLiteral("⚠️ Some files sent successfully"),
        QStringLiteral("Success: ") + QString::number(sentCount) + u'/' + total + QStringLiteral(" files"));
    // With allSent false this gives PartlySent when something was sent and Failed when the count
    // is zero.
    co_return sentSoFar();
}

QUrl BackgroundShareService::messagesEndpoint(const QString &groupId, const QString &kind) const
{
    // An id that cannot form a path segment gives an empty URL. Both senders test for that before
    // they build or send a request.
    const std::optional<QString> segment = RestPath::segment(groupId);
    if (!segment)
        return {};
    return RestPath::below(m_services.apiBase, QStringLiteral("/messages/group/") + *segment + u'/' + kind);
}

// Returns true as soon as the server has accepted the text; what the local recording finds does
// not change the result.
QCoro::Task<bool> BackgroundShareService::_sendTextMessage(QString groupId, QString text, QString token) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = messagesEndpoint(groupId, QStringLiteral("text"));
    if (request.url.isEmpty()) {
        Console::line(QStringLiteral("❌ 发送文本消息失败: 群组ID无效: ") + groupId);
        co_return false;
    }
    request.headers = { { "Content-Type", "application/json" }, { "Authorization", StoredCredentials::bearer(token) } };
    // Building the body through QJsonObject escapes quotes and line breaks in the shared text.
    request.body = QJsonDocument(QJsonObject { { QStringLiteral("content"), text } }).toJson(QJsonDocument::Compact);
    // Fixed at ten seconds: unlike the pauses and channel timeouts, request limits do not pass
    // through the delay scale.
    request.timeout = 10s;
    const HttpResponse response = co_await m_services.http.send(request);
    // Status 0 means that no HTTP status arrived, so there is only an error text to log, not a
    // body.
    if (response.status == 0) {
        Console::line(QStringLiteral("❌ 发送文本消息失败: ") + response.errorText);
        co_return false;
    }
    if (response.status != 200 && response.status != 201) {
        Console::line(QStringLiteral("❌ 发送文本消息失败: ") + QString::number(response.status) + u' '
            + QString::fromUtf8(response.body.left(500)));
        co_return false;
    }
    co_await _saveSharedTextAsLocalMessage(groupId, text, response.body);
    co_return true;
}

// Performs one upload attempt and leaves retries to the caller; a single shared file gets one
// attempt, an entry of a list up to kAttemptsPerFile.
QCoro::Task<bool> BackgroundShareService::_sendFileMessage(
    QString groupId, QString filePath, QString fileName, QString mimeType, QString token) const
{
    // A list entry was checked before, but a single file is checked only here, and a file may also
    // vanish between attempts.
    const QFileInfo info(filePath);
    if (!info.isFile()) {
        Console::line(QStringLiteral("❌ 文件不存在: ") + filePath);
        co_return false;
    }
    const QUrl url = messagesEndpoint(groupId, QStringLiteral("file"));
    if (url.isEmpty()) {
        Console::line(QStringLiteral("❌ 发送文件消息失败: 群组ID无效: ") + groupId);
        co_return false;
    }
    auto file = std::make_unique<QFile>(filePath);
    // Opened before the form is built, because setBodyDevice needs a readable device; until it is
    // released below, the unique_ptr closes and deletes it on an early return.
    if (!file->open(QIODevice::ReadOnly)) {
        Console::line(QStringLiteral("❌ 发送文件消息失败: ") + file->errorString() + QStringLiteral(": ") + filePath);
        co_return false;
    }

    // The body streams from the file. The reply may refer to it until the
    // reply itself has gone, in a later turn of the event loop.
    const std::unique_ptr<QHttpMultiPart, void (*)(QHttpMultiPart *)> multiPart(
        new QHttpMultiPart(QHttpMultiPart::FormDataType), [](QHttpMultiPart *parts) { parts->deleteLater(); });
    multiPart->append(MultipartForm::textPart("fileName", fileName));
    multiPart->append(MultipartForm::textPart("fileType", _getFileTypeFromMimeType(mimeType)));
    QHttpPart filePart;
    // The file name in this header is the name on disk, while the "fileName" field above carries
    // the name given by the share; the two may differ.
    filePart.setRawHeader(
        "Content-Disposition", "form-data; name=\"file\"; filename=" + MultipartForm::quotedParameter(info.fileName()));
    // The same content type for each upload; the kind of file travels in the "fileType" field.
    filePart.setRawHeader("Content-Type", "application/octet-stream");
    // The part does not take ownership of the device, which must stay open and alive until the
    // body has been sent.
    filePart.setBodyDevice(file.get());
    // Hands the file to the form, so both are deleted together. Without this the file would be
    // destroyed when the coroutine returns, while the reply might still refer to it.
    file.release()->setParent(multiPart.get());
    multiPart->append(filePart);

    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = { { "Authorization", StoredCredentials::bearer(token) } };
    request.multiPart = multiPart.get();
    // Limits the time until the status arrives, which includes sending the body, so it depends on
    // the file size.
    request.statusTimeout = uploadTimeout(info.size());
    // Once the status is in, the body must not stall either.
    request.bodyIdleTimeout = 60s;
    const HttpResponse response = co_await m_services.http.send(request);
    // A timeout can also come after the status, when the reply body stalls. Such an upload counts
    // as failed even if the status was 200.
    if (response.status == 0 || response.error == HttpErrorKind::Timeout) {
        Console::line(QStringLiteral("❌ 发送文件消息失败: ") + response.errorText);
        if (response.error == HttpErrorKind::Timeout)
            Console::line(QStringLiteral("❌ 上传超时，可能是文件太大或网络不稳定"));
        co_return false;
    }
    if (response.status != 200 && response.status != 201) {
        Console::line(QStringLiteral("❌ 文件上传失败: ") + QString::number(response.status) + u' '
            + QString::fromUtf8(response.body.left(500)));
        co_return false;
    }
    co_await _saveSharedFileAsLocalMessage(groupId, fileName, filePath, mimeType, response.body);
    co_return true;
}

QCoro::Task<> BackgroundShareService::_saveSharedFileAsLocalMessage(
    QString groupId, QString fileName, QString localPath, QString mimeType, QByteArray replyBody) const
{
    // Taken before the recording, whose waits would otherwise shift the stored time.
    const QDateTime now = m_services.clock();
    // Held by name: the recording runs across waits.
    const SentShareRecords records = this->records();
    // False means that the message was already recorded; the time and group of the last shared
    // file then keep their earlier values.
    if (!co_await records.recordFile(
            groupId, fileName, localPath, _getFileTypeFromMimeType(mimeType), replyObject(replyBody))) {
        Console::line(QStringLiteral("💾 分享文件消息已存在，跳过保存"));
        co_return;
    }
    // If the time cannot be written, the group is not tried. The failure is only logged, and the
    // upload still counts as sent.
    if (!m_services.preferences.setString(kLastSharedFileTimeKey, IsoTime::toLocalString(now))
        || !m_services.preferences.setString(kLastSharedFileGroupKey, groupId)) {
        Console::line(QStringLiteral("❌ 保存分享文件为本地消息失败: 无法写入偏好设置"));
        co_return;
    }
    Console::line(QStringLiteral("✅ 分享文件已保存为本地消息: ") + fileName);
}

// Unlike the file variant, this writes no last-share preferences of its own.
QCoro::Task<> BackgroundShareService::_saveSharedTextAsLocalMessage(
    QString groupId, QString text, QByteArray replyBody) const
{
    const SentShareRecords records = this->records();
    if (!co_await records.recordText(groupId, text, replyObject(replyBody)))
        Console::line(QStringLiteral("💾 分享文本消息已存在，跳过保存"));
}

SentShareRecords BackgroundShareService::records() const
{
    return SentShareRecords({ m_services.storage, m_services.preferences, m_services.serverRoot, m_services.clock });
}

QString BackgroundShareService::_getFileTypeFromMimeType(const QString &mimeType)
{
    // The prefixes are tested before the words, so an image, video or audio type keeps its kind
    // even if its subtype contains a word such as "document".
    if (mimeType.startsWith(QLatin1String("image/")))
        return QStringLiteral("image");
    if (mimeType.startsWith(QLatin1String("video/")))
        return QStringLiteral("video");
    if (mimeType.startsWith(QLatin1String("audio/")))
        return QStringLiteral("audio");
    if (mimeType.startsWith(QLatin1String("text/")))
        return QStringLiteral("document");
    // Matches anywhere in the type, which covers long names:
    // "application/vnd.oasis.opendocument.text" contains "document". The comparison is
    // case-sensitive.
    for (const char *word : { "pdf", "document", "spreadsheet", "presentation" }) {
        if (mimeType.contains(QLatin1String(word)))
            return QStringLiteral("document");
    }
    return QStringLiteral("file");
}

QString BackgroundShareService::mimeTypeFromName(const QString &fileName)
{
    const QString lower = fileName.toLower();
    // Without a dot lastIndexOf gives -1, so mid(0) takes the whole name: "png" is read as the
    // ending "png". "Photo.PNG" also gives "png", and "a.tar.gz" gives "gz", which matches nothing
    // below.
    const QString ending = lower.mid(lower.lastIndexOf(u'.') + 1);
    for (const char *image : { "jpg", "jpeg", "png", "gif", "webp" }) {
        // The ending is used as the subtype unchanged. What counts later is the part before the
        // slash, from which the file kind is chosen.
        if (ending == QLatin1String(image))
            return QStringLiteral("image/") + ending;
    }
    for (const char *video : { "mp4", "avi", "mov", "mkv" }) {
        if (ending == QLatin1String(video))
            return QStringLiteral("video/") + ending;
    }
    for (const char *audio : { "mp3", "wav", "flac" }) {
        if (ending == QLatin1String(audio))
            return QStringLiteral("audio/") + ending;
    }
    if (ending == u"pdf")
        return QStringLiteral("application/pdf");
    if (ending == u"doc" || ending == u"docx")
        return QStringLiteral("application/msword");
    if (ending == u"xls" || ending == u"xlsx")
        return QStringLiteral("application/vnd.ms-excel");
    // Also reached for an empty name or one that ends in a dot; the file kind then becomes "file".
    return QStringLiteral("application/octet-stream");
}

std::chrono::milliseconds BackgroundShareService::uploadTimeout(qint64 fileSize)
{
    // The bound is inclusive: a file of exactly kLargeFileBytes gets 60 seconds, and one byte more
    // gets 300.
    return fileSize <= kLargeFileBytes ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(300s);
}
