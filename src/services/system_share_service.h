#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>

class AppLinks;

enum class SharedContentType { text, image, video, audio, file, files };

// One file of a share.
struct SharedFile
{
    QString path;
    QString name;
    QString mimeType;
};

// Content the operating system or an app link hands to the application.
struct SharedContent
{
    SharedContentType type = SharedContentType::text;
    QString text;
    QString filePath;
    QString fileName;
    QString mimeType;
    QList<SharedFile> files;
};

// The intake of shared content: app links now; content reaches the receiver
// that the home window registers, and is dropped while none is registered.
class SystemShareService
{
public:
    explicit SystemShareService(AppLinks &links);
    static SystemShareService &instance();

    // Listens to app links, waits 300 ms, then handles the link that started
    // the application, if any. Never fails.
    QCoro::Task<> initialize();

    // The receiver of shared content; called without waiting for it.
    std::function<void(const SharedContent &)> onSharedContent;

    // A "palimo:" link with a "text" (else "url") query value becomes shared text.
    void handleAppLink(const QUrl &link);

private:
    AppLinks &m_links;
};
