/*
 * Turns app links and share data into SharedContent and passes it to one receiver. Links and
 * channel data take separate paths that meet in _notifySharedContent, which delivers at once or
 * queues while no receiver is set; assigning a receiver calls back into deliverQueued to empty
 * that queue. Shared files are copied on a worker thread before anything is announced, so the
 * receiver gets paths to finished copies. Text from a link must also pass the confirmation in
 * deliver, so the confirmation has to be set before the receiver is assigned, or queued links are
 * dropped.
 */
#include "share/system_share_service.h"

#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "platform/app_links.h"
#include "platform/paths.h"
#include "platform/share_channel.h"
#include "platform/whole_file_writer.h"
#include "storage/file_cache.h"
#include "utils/console.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroTimer>

using namespace std::chrono_literals;

namespace {
// Keeps an absent value and an empty one apart in the log text: null prints as "null", an empty
// string as nothing.
QString orNull(const QString &value)
{
    return value.isNull() ? QStringLiteral("null") : value;
}

// A value of the share data through its text form; null when absent.
QString textOf(const QVariantMap &data, const QString &key)
{
    const QVariant value = data.value(key);
    if (!value.isValid() || value.isNull())
        return {};
    // A value that is present but has no text form, such as a map, becomes an empty string, so
    // that a null result keeps meaning "absent" to callers that test isNull.
    QString text = value.toString();
    return text.isNull() ? QString(QLatin1String("")) : text;
}

QString lastComponent(const QString &path)
{
    return QFileInfo(path).fileName();
}

// A directory does not count, since the copy below needs a file it can read as a stream.
bool fileExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

// Copies the source whole into a new file of the folder, named from the
// display name and the time; a name already taken (two shares of one name in
// one millisecond) moves on to the next millisecond, so no copy replaces another.
SystemShareService::Copy copyInto(const QString &directory, const QString &sourcePath, const QString &displayName)
{
    if (!QDir().mkpath(directory))
        return { {}, QStringLiteral("无法创建目录: ") + directory };
    // Opened before a target name is reserved, so an unreadable source leaves no empty file in the
    // folder.
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return { {}, source.errorString() + QStringLiteral(": ") + sourcePath };

    QString target;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // NewOnly makes the test for a free name and its reservation one step, so two copies running
    // at once cannot pick the same file. Stamps from now to now + 999 are tried; if all of them
    // fail, for instance in a folder that cannot be written, the target stays empty and the copy
    // ends with an error.
    for (qint64 stamp = now; stamp < now + 1000 && target.isEmpty(); ++stamp) {
        const QString candidate = directory + QLatin1Char('/') + FileCache::cachedFileName(displayName, stamp);
        if (QFile reserved(candidate); reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            target = candidate;
    }
    if (target.isEmpty())
        return { {}, QStringLiteral("无法创建文件: ") + displayName };

    // Writes over the empty file that the loop reserved. The steps are chained, so a commit
    // happens only after the whole source was read and written.
    WholeFileWriter copy(target, WholeFileWriter::Sync::ToDisk);
    if (!copy.open() || !copy.writeFrom(source) || !copy.commit()) {
        // The writer names the target in its errors; a failed read leaves it none.
        const QString error = copy.errorString().isEmpty() ? source.errorString() + QStringLiteral(": ") + sourcePath
                                                           : copy.errorString();
        copy.cancel();
        // The reserved file has existed since the loop above, so it is removed here; otherwise a
        // failed copy would leave an empty file behind.
        QFile::remove(target);
        return { {}, error };
    }
    return { target, {} };
}
} // namespace

QString sharedContentTypeText(SharedContentType type)
{
    // With no default label, a compiler can warn when a new enumerator lacks a case. The null
    // return after the switch covers values outside the enum.
    switch (type) {
    case SharedContentType::text:
        return QStringLiteral("SharedContentType.text");
    case SharedContentType::image:
        return QStringLiteral("SharedContentType.image");
    case SharedContentType::video:
        return QStringLiteral("SharedContentType.video");
    case SharedContentType::audio:
        return QStringLiteral("SharedContentType.audio");
    case SharedContentType::file:
        return QStringLiteral("SharedContentType.file");
    case SharedContentType::files:
        return QStringLiteral("SharedContentType.files");
    }
    return {};
}

QString SharedFile::toString() const
{
    return QStringLiteral("SharedFile{path: ") + orNull(path) + QStringLiteral(", name: ") + orNull(name)
        + QStringLiteral(", mimeType: ") + orNull(mimeType) + u'}';
}

QString SharedContent::toString() const
{
    // The file count is printed for the type "files" alone; for other types the list is shown as
    // "null", like any field that is not set.
    return QStringLiteral("SharedContent{type: ") + sharedContentTypeText(type) + QStringLiteral(", text: ")
        + orNull(text) + QStringLiteral(", filePath: ") + orNull(filePath) + QStringLiteral(", fileName: ")
        + orNull(fileName) + QStringLiteral(", mimeType: ") + orNull(mimeType) + QStringLiteral(", files: ")
        + (type == SharedContentType::files ? QString::number(files.size()) : QStringLiteral("null")) + u'}';
}

SharedContentReceiver &SharedContentReceiver::operator=(Function function)
{
    // Stored before the callback runs, because the delivery it starts looks at this very receiver.
    // Assigning an empty function skips the callback, and later content is queued again.
    m_function = std::move(function);
    if (m_function && m_onAssigned)
        m_onAssigned();
    return *this;
}

SystemShareService::SystemShareService(AppLinks &links, ShareChannel &channel, QString documentsDir)
    : m_links(links)
    , m_channel(channel)
    , m_documentsDir(std::move(documentsDir))
{
    // The lambda keeps a pointer to this service, which holds because the service cannot be copied
    // and the receiver is its own member.
    onSharedContent.m_onAssigned = [this] { deliverQueued(); };
}

SystemShareService::SystemShareService(AppLinks &links)
    : SystemShareService(links, ShareChannel::instance(), Paths::instance().documentsDir())
{ }

SystemShareService &SystemShareService::instance()
{
    static SystemShareService service(AppLinks::instance());
    return service;
}

QString SystemShareService::sharedFilesDir() const
{
    // Only builds the path; the folder is created when the first file is copied.
    return QDir(m_documentsDir).filePath(QStringLiteral("shared_files"));
}

QCoro::Task<> SystemShareService::initialize()
{
    Console::line(QStringLiteral("🔗 初始化系统分享服务..."));
    // Listening starts before the pause, so a link that arrives during it is handled too. The
    // callback captures this service, which therefore has to outlive the listener.
    m_links.listen(
        [this](const QUrl &link) {
            Console::line(QStringLiteral("📥 收到app链接: ") + link.toString());
            _handleAppLink(link);
        },
        [](const QString &error) { Console::line(QStringLiteral("❌ App链接错误: ") + error); });
    co_await QCoro::sleepFor(DelayScale::scaled(300ms));
    if (const std::optional<QUrl> initial = co_await m_links.initialLink()) {
        Console::line(QStringLiteral("📥 收到初始app链接: ") + initial->toString());
        _handleAppLink(*initial);
    }
    Console::line(QStringLiteral("✅ 系统分享服务初始化完成"));
}

void SystemShareService::_handleAppLink(const QUrl &link)
{
    if (link.scheme().compare(QLatin1String("palimo"), Qt::CaseInsensitive) != 0) {
        Console::line(QStringLiteral("🔗 忽略非本应用链接: ") + link.scheme());
        return;
    }
    // A "+" in a query is a space, as web forms encode it; "%2B" stays a plus.
    const QUrlQuery query(link.query(QUrl::FullyEncoded).replace(QLatin1Char('+'), QLatin1String("%20")));
    // "text" wins over "url" when a link carries both, even if it is empty. The query
    // "text=a+b%2Bc" gives "a b+c": the bare plus became %20 above, and %2B is decoded only here.
    QString text;
    if (query.hasQueryItem(QStringLiteral("text")))
        text = query.queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded);
    else if (query.hasQueryItem(QStringLiteral("url")))
        text = query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    else
        return;
    SharedContent content;
    content.type = SharedContentType::text;
    content.text = text.isNull() ? QString(QLatin1String("")) : text;
    // Must be set before the content is passed on, since deliver asks the user only about content
    // that carries this mark.
    content.fromLink = true;
    _notifySharedContent(std::move(content));
}

QCoro::Task<> SystemShareService::handleAndroidIntent()
{
    // While the launch is a share, its data belongs to the share status
    // page's sender: taken here, it would be sent twice or not reach the page.
    const ShareChannel::Reply launch = co_await m_channel.invokeMethod(QStringLiteral("isShareIntent"));
    // A failed call or a reply that is not a bool counts as "not a share launch", and the waiting
    // data is then fetched as usual.
    if (!launch.failed() && launch.value.metaType().id() == QMetaType::Bool && launch.value.toBool()) {
        Console::line(QStringLiteral("📥 启动分享由分享界面处理，跳过"));
        co_return;
    }
    const ShareChannel::Reply reply = co_await m_channel.invokeMethod(QStringLiteral("getSharedData"));
    if (reply.failed()) {
        Console::line(QStringLiteral("❌ 处理Android Intent失败: ") + reply.error);
        co_return;
    }
    // Any reply that is not a map, null included, means there is nothing to hand over and ends
    // without a log line.
    if (reply.value.metaType().id() != QMetaType::QVariantMap)
        co_return;
    co_await handleSharedData(reply.value.toMap());
}

QCoro::Task<> SystemShareService::handleSharedData(QVariantMap data)
{
    Console::line(QStringLiteral("📥 收到分享数据: ")
        + QString::fromUtf8(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact)));
    co_await _processSharedData(std::move(data));
}

QCoro::Task<> SystemShareService::_processSharedData(QVariantMap data)
{
    // The type picks one of three branches: text, a single file, or a list of files. Without a
    // type nothing is delivered.
    const QString type = textOf(data, QStringLiteral("type"));
    if (type.isNull())
        co_return;

    if (type.startsWith(QLatin1String("text/"))) {
        const QString text = textOf(data, QStringLiteral("text"));
        if (text.isEmpty())
            co_return;
        SharedContent content;
        content.type = SharedContentType::text;
        content.text = text;
        _notifySharedContent(std::move(content));
        co_return;
    }

    // A single file. A type with none of these prefixes falls through to the list branch below.
    if (type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/"))
        || type.startsWith(QLatin1String("audio/")) || type.startsWith(QLatin1String("application/"))) {
        const QString path = textOf(data, QStringLiteral("path"));
        const QString name = textOf(data, QStringLiteral("name"));
        // The file may be gone by the time the data is handled; the share then ends quietly.
        if (path.isEmpty() || !fileExists(path))
            co_return;
        const Copy copy = co_await _copySharedFile(path, name);
        if (copy.path.isEmpty()) {
            Console::line(QStringLiteral("❌ 处理分享数据失败: ") + copy.error);
            co_return;
        }
        SharedContent content;
        content.type = _getContentTypeFromMime(type);
        content.filePath = copy.path;
        // The receiver gets the name as shared, while the copy on disk has a name with a time
        // stamp in it.
        content.fileName = name.isNull() ? lastComponent(path) : name;
        content.mimeType = type;
        _notifySharedContent(std::move(content));
        co_return;
    }

    const QVariant files = data.value(QStringLiteral("files"));
    if (files.metaType().id() != QMetaType::QVariantList)
        co_return;
    // Copies are made one after another, so the list keeps the order of the share.
    QList<SharedFile> copied;
    for (const QVariant &entry : files.toList()) {
        if (entry.metaType().id() != QMetaType::QVariantMap)
            continue;
        const QVariantMap file = entry.toMap();
        const QString path = textOf(file, QStringLiteral("path"));
        if (path.isEmpty() || !fileExists(path))
            continue;
        const QString name = textOf(file, QStringLiteral("name"));
        const Copy copy = co_await _copySharedFile(path, name);
        // A missing file is only skipped, but a failed copy ends the whole share. Of three entries
        // with the second missing, two are delivered; if the second exists but cannot be copied,
        // none are.
        if (copy.path.isEmpty()) {
            Console::line(QStringLiteral("❌ 处理分享数据失败: ") + copy.error);
            co_return;
        }
        copied.append(
            SharedFile { copy.path, name.isNull() ? lastComponent(path) : name, textOf(file, QStringLiteral("type")) });
    }
    // Reached with an empty list when every entry was skipped; the receiver is not called with no
    // files.
    if (copied.isEmpty())
        co_return;
    SharedContent content;
    content.type = SharedContentType::files;
    content.files = std::move(copied);
    _notifySharedContent(std::move(content));
}

// Goes by the prefix alone, so "image/png" is an image and "application/pdf" a plain file. The
// result is never "files", which only the list branch sets.
SharedContentType SystemShareService::_getContentTypeFromMime(const QString &mimeType)
{
    if (mimeType.startsWith(QLatin1String("text/")))
        return SharedContentType::text;
    if (mimeType.startsWith(QLatin1String("image/")))
        return SharedContentType::image;
    if (mimeType.startsWith(QLatin1String("video/")))
        return SharedContentType::video;
    if (mimeType.startsWith(QLatin1String("audio/")))
        return SharedContentType::audio;
    return SharedContentType::file;
}

QCoro::Task<SystemShareService::Copy> SystemShareService::_copySharedFile(QString sourcePath, QString displayName)
{
    const QString name = displayName.isEmpty() ? lastComponent(sourcePath) : displayName;
    // Copying blocks, so it runs on the thread pool and the event loop stays free. The task gets
    // its own copies of the strings and does not touch the service while it runs.
    QFuture<Copy> copying = QtConcurrent::run(copyInto, sharedFilesDir(), sourcePath, name);
    const Copy copy = co_await copying;
    // The error also goes back in the result, so the caller can end its share.
    if (copy.path.isEmpty())
        DebugConfig::errorPrint(QStringLiteral("复制分享文件失败: ") + copy.error);
    co_return copy;
}

void SystemShareService::_notifySharedContent(SharedContent content)
{
    Console::line(QStringLiteral("📢 通知分享内容: ") + sharedContentTypeText(content.type));
    if (!onSharedContent) {
        // The home window registers its receiver after its first frame; what
        // comes before that waits for it.
        if (m_waiting.size() >= kQueueLimit)
            m_waiting.pop_front();
        // Space was made just before, so with a limit of 8 the ninth arrival pushes out the first
        // and the logged count stays at 8. Links wait here unconfirmed; the user is asked only on
        // delivery.
        m_waiting.push_back(std::move(content));
        Console::line(QStringLiteral("📥 分享内容等待接收者: ") + QString::number(m_waiting.size()));
        return;
    }
    // Not awaited: a QCoro task starts at once, so content that is not from a link reaches the
    // receiver before this call returns, while a link goes on after the user has answered.
    deliver(std::move(content));
}

void SystemShareService::deliverQueued()
{
    // The queue is emptied by a swap before the first delivery, so a receiver that causes new
    // content to arrive cannot change the deque being walked.
    std::deque<SharedContent> waiting;
    waiting.swap(m_waiting);
    // A link that waits for its answer does not hold up the items behind it, so those can reach
    // the receiver first.
    for (SharedContent &content : waiting)
        deliver(std::move(content));
}

// The content is taken by value and lives in the coroutine while the user decides; a reference
// into the queue would be gone by then.
QCoro::Task<> SystemShareService::deliver(SharedContent content)
{
    if (content.fromLink) {
        if (content.text.isEmpty()) {
            Console::line(QStringLiteral("🔗 链接内容为空，已丢弃"));
            co_return;
        }
        // With nobody to ask, the text is dropped, not passed on unconfirmed.
        if (!m_confirmLink) {
            Console::line(QStringLiteral("🔗 无法确认链接内容，已丢弃"));
            co_return;
        }
        Console::line(QStringLiteral("🔗 等待用户确认链接内容"));
        const bool confirmed = co_await m_confirmLink(content.text);
        if (!confirmed) {
            Console::line(QStringLiteral("🔗 用户取消发送链接内容"));
            co_return;
        }
    }
    // Tested again because the receiver may have been cleared or replaced during the confirmation.
    // The one registered at this moment gets the content; if there is none, it is not queued
    // again.
    if (onSharedContent)
        onSharedContent(content);
}
