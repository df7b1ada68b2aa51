#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <QCoroTask>

#include <deque>
#include <functional>

class AppLinks;
class ShareChannel;

enum class SharedContentType { text, image, video, audio, file, files };

// "SharedContentType.image" and the like.
QString sharedContentTypeText(SharedContentType type);

// One file of a share. An absent value is a null QString.
struct SharedFile
{
    QString path; // this service's copy
    QString name;
    QString mimeType;

    QString toString() const;
};

// Content the operating system or an app link hands to the application. Only
// the fields of its type are set; the others stay null.
struct SharedContent
{
    SharedContentType type = SharedContentType::text;
    QString text;
    QString filePath; // this service's copy
    QString fileName;
    QString mimeType;
    QList<SharedFile> files;
    // Text that came in a "palimo:" link: any web page can open one, so the
    // user confirms it before it is handed on.
    bool fromLink = false;

    QString toString() const;
};

// The one receiver of shared content. Assigning a receiver delivers what
// arrived while none was registered; a later assignment replaces the earlier.
class SharedContentReceiver
{
public:
    using Function = std::function<void(const SharedContent &)>;

    SharedContentReceiver &operator=(Function function);
    explicit operator bool() const { return bool(m_function); }
    void operator()(const SharedContent &content) const { m_function(content); }

private:
    friend class SystemShareService;
    Function m_function;
    std::function<void()> m_onAssigned;
};

// The intake of shared content: "palimo:" app links and the data of the
// platform's share channel become SharedContent records, shared files are
// copied into "shared_files" in the documents directory, and every record
// goes to the one receiver that the home window registers. Content that
// arrives before a receiver is registered waits in a small queue.
// lifetime: app-wide
class SystemShareService
{
public:
    // Asks the user whether a link's text may be sent; true to send it.
    using LinkConfirmation = std::function<QCoro::Task<bool>(QString text)>;

    SystemShareService(AppLinks &links, ShareChannel &channel, QString documentsDir);
    // On the platform's share channel and the per-user documents directory.
    explicit SystemShareService(AppLinks &links);
    SystemShareService(const SystemShareService &) = delete;
    SystemShareService &operator=(const SystemShareService &) = delete;
    static SystemShareService &instance();

    // Listens to app links, waits 300 ms, then handles the link that started
    // the application, if any. Never fails.
    QCoro::Task<> initialize();
    // Fetches the share data waiting on the channel and hands it over; while
    // the launch itself is a share, leaves its data to the share status page. Never fails.
    QCoro::Task<> handleAndroidIntent();
    // Hands over share data that reached the running application another way
    // (files forwarded by a later launch). Never fails.
    QCoro::Task<> handleSharedData(QVariantMap data);

    SharedContentReceiver onSharedContent;
    // Without one, link content is not handed on.
    void setLinkConfirmation(LinkConfirmation confirm) { m_confirmLink = std::move(confirm); }

    // At most this many contents wait for a receiver; the oldest goes first.
    static constexpr int kQueueLimit = 8;

    void _handleAppLink(const QUrl &link);
    QCoro::Task<> _processSharedData(QVariantMap data);
    static SharedContentType _getContentTypeFromMime(const QString &mimeType);
    struct Copy
    {
        QString path; // empty when the copy failed
        QString error;
    };
    QCoro::Task<Copy> _copySharedFile(QString sourcePath, QString displayName);
    void _notifySharedContent(SharedContent content);

    QString sharedFilesDir() const;

private:
    void deliverQueued();
    QCoro::Task<> deliver(SharedContent content);

    AppLinks &m_links;
    ShareChannel &m_channel;
    QString m_documentsDir;
    LinkConfirmation m_confirmLink;
    std::deque<SharedContent> m_waiting;
};
