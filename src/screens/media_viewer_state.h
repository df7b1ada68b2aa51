#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class FileLauncher;
class GallerySaver;
class ShareSheet;

// The state of the full-window media viewer: the conversation's image and
// video messages, the page on screen, the bars' counter and step buttons, what
// each page shows, and the action sheet's rows and actions. The viewer never
// changes a message.
class MediaViewerState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList mediaList READ mediaList WRITE setMediaList NOTIFY mediaListChanged)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
    Q_PROPERTY(int count READ count NOTIFY mediaListChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY currentIndexChanged)
    Q_PROPERTY(QString title READ title NOTIFY currentIndexChanged)
    Q_PROPERTY(bool canGoPrevious READ canGoPrevious NOTIFY currentIndexChanged)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY currentIndexChanged)
    Q_PROPERTY(double minScale READ minScale CONSTANT)
    Q_PROPERTY(double maxScale READ maxScale CONSTANT)

public:
    static constexpr double kMinScale = 0.5;
    static constexpr double kMaxScale = 5.0;
    double minScale() const { return kMinScale; }
    double maxScale() const { return kMaxScale; }

    explicit MediaViewerState(QObject *parent = nullptr);
    MediaViewerState(ShareSheet &shareSheet, GallerySaver &gallery, FileLauncher &files, QObject *parent = nullptr);

    // The records whose "fileType" is "image" or "video", in their order.
    static QList<QJsonObject> mediaMessages(const QList<QJsonObject> &records);
    // "localFilePath" when a file is there, else "filePath" when one is
    // there, else whichever is set; empty when neither is.
    static QString mediaFilePath(const QJsonObject &message);

    QVariantList mediaList() const;
    void setMediaList(const QVariantList &list);
    void setMedia(QList<QJsonObject> media, int initialIndex);
    // Opens on the record of that id among the conversation's media (the
    // first when none has it); false when the records hold no media.
    Q_INVOKABLE bool openOn(const QVariantList &records, const QString &id);
    // The viewer has closed: actions still running end without a notice.
    Q_INVOKABLE void closed();

    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    int count() const { return int(m_media.size()); }
    QString counterText() const;
    QString title() const;
    bool canGoPrevious() const { return m_currentIndex >= 1; }
    bool canGoNext() const { return m_currentIndex < count() - 1; }

    // {kind: "image" | "video" | "error", path, errorText} of one page.
    Q_INVOKABLE QVariantMap page(int index) const;
    // The sheet's rows of a page: {action, icon, label}.
    Q_INVOKABLE QVariantList actionRows(int index) const;
    // "saveToLocal", "share" or "saveToGallery" on that page's message.
    Q_INVOKABLE void trigger(const QString &action, int index);
    // The video page's way out when this process cannot play the file; a
    // desktop that opens nothing for it is told.
    Q_INVOKABLE void openWithDefaultPlayer(int index);

    QCoro::Task<> shareToSystem(QJsonObject message);
    QCoro::Task<> saveToGallery(QJsonObject message);

signals:
    void mediaListChanged();
    void currentIndexChanged();
    void noticeRequested(const QString &text);

private:
    QCoro::Task<> openInDefaultPlayer(QString path);

    ShareSheet &m_shareSheet;
    GallerySaver &m_gallery;
    FileLauncher &m_files;
    // A notice belongs to the showing in which its action started; each
    // opening and each closing begins a new one.
    bool stillShowing(quint64 showing) const { return m_open && showing == m_showing; }

    QList<QJsonObject> m_media;
    int m_currentIndex = 0;
    bool m_open = false;
    quint64 m_showing = 0;
};
