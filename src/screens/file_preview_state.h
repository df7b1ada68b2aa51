#pragma once

#include "screens/file_preview_choice.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class ConversationDownloads;
class ConversationEngine;
class LocalStorageService;
class MessageActionHandler;
class NoticeCenter;

// The preview of one file message: which of the previews it shows, with the
// file on disk and the figures and texts the preview draws, and what its taps
// do. It is chosen again whenever the record changes; a cache lookup that it
// starts is answered from the storage service's index in memory.
class FilePreviewState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap record READ record WRITE setRecord NOTIFY recordChanged)
    // The record's file URL completed below the server root.
    Q_PROPERTY(QString fileUrl READ fileUrl WRITE setFileUrl NOTIFY recordChanged)
    Q_PROPERTY(ConversationEngine *engine READ engine WRITE setEngine NOTIFY recordChanged)
    Q_PROPERTY(ConversationDownloads *downloads READ downloads WRITE setDownloads NOTIFY recordChanged)
    Q_PROPERTY(QString kind READ kind NOTIFY choiceChanged)
    Q_PROPERTY(QString path READ path NOTIFY choiceChanged)
    // The file on disk as a URL for an image element.
    Q_PROPERTY(QUrl pathUrl READ pathUrl NOTIFY choiceChanged)
    Q_PROPERTY(QString fileType READ fileType NOTIFY recordChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY recordChanged)
    Q_PROPERTY(int queuePosition READ queuePosition NOTIFY choiceChanged)
    Q_PROPERTY(qreal imageWidth READ imageWidth NOTIFY choiceChanged)
    Q_PROPERTY(qreal imageHeight READ imageHeight NOTIFY choiceChanged)
    Q_PROPERTY(QString queuedText READ queuedText NOTIFY choiceChanged)
    // Downloading: "Time elapsed: 3minutes" once the attempt has a start; the restart badge after a minute.
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY choiceChanged)
    Q_PROPERTY(bool showsRestartBadge READ showsRestartBadge NOTIFY choiceChanged)
    // Failed: the file's name ("unknown_file") and "Retried n/3 times" once retried.
    Q_PROPERTY(QString failedFileName READ failedFileName NOTIFY recordChanged)
    Q_PROPERTY(QString retriedText READ retriedText NOTIFY choiceChanged)
    // Where the preview's notices go (the window's).
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    // The screen's message actions: the launcher files open through and the local delete.
    Q_PROPERTY(MessageActionHandler *actions READ actions WRITE setActions NOTIFY actionsChanged)

public:
    explicit FilePreviewState(QObject *parent = nullptr);
    FilePreviewState(LocalStorageService &storage, QObject *parent = nullptr);

    QVariantMap record() const { return m_record; }
    void setRecord(const QVariantMap &record);
    QString fileUrl() const { return m_fileUrl; }
    void setFileUrl(const QString &url);
    ConversationEngine *engine() const { return m_engine; }
    void setEngine(ConversationEngine *engine);
    ConversationDownloads *downloads() const { return m_downloads; }
    void setDownloads(ConversationDownloads *downloads);
    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);
    MessageActionHandler *actions() const { return m_actions; }
    void setActions(MessageActionHandler *actions);

    // The preview's download controls: prepare-download and the loading
    // dialog's "Redownload"; the failed preview's Retry; the restart badge.
    Q_INVOKABLE void triggerDownload();
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void forceRetryDownload();
    // A tap on the not-found preview: the download again, or, without a URL, the notice that it cannot be.
    Q_INVOKABLE void notFoundTapped();
    // A tap on the file on disk: images and videos ask for the media viewer
    // (mediaViewerRequested), other files go to the default application.
    Q_INVOKABLE void openFile();
    // The context menu of the file on disk. Copy puts the file's path on the
    // clipboard as text, with its URL for file managers to paste the file.
    Q_INVOKABLE bool fileOnDisk() const;
    Q_INVOKABLE void copyFile();
    Q_INVOKABLE void openFileLocation();
    // This message leaves this device only, after the question.
    Q_INVOKABLE void deleteMessage();
    // {label, value} rows of the download error dialog for this message.
    Q_INVOKABLE QVariantList downloadErrorRows() const;

    QString kind() const { return filePreviewKindName(m_choice.kind); }
    QString path() const { return m_choice.path; }
    QUrl pathUrl() const { return m_choice.path.isEmpty() ? QUrl() : QUrl::fromLocalFile(m_choice.path); }
    QString fileType() const;
    // The name the chip shows: the last component of the path, else of the URL without its query.
    QString fileName() const;
    int queuePosition() const { return m_choice.queuePosition; }
    qreal imageWidth() const { return m_imageTile.width; }
    qreal imageHeight() const { return m_imageTile.height; }
    QString queuedText() const;
    QString elapsedText() const;
    bool showsRestartBadge() const { return m_downloading.restartBadge; }
    QString failedFileName() const;
    QString retriedText() const;

    // Chooses again (a download's state changed).
    Q_INVOKABLE void refresh();

signals:
    void recordChanged();
    void choiceChanged();
    void noticesChanged();
    void actionsChanged();
    // The file at `path` (an image or a video) opens in the media viewer.
    void mediaViewerRequested(const QString &path);

private:
    FilePreviewInputs inputs() const;
    QCoro::Task<> lookUp(QString url);
    // The desktop's application for the file; a refusal is told with the opener's reason.
    QCoro::Task<> openWithDefaultApplication(QString path);
    void showError(const QString &text);
    void showNotice(const QString &text);
    // Follows the downloading preview's elapsed minutes.
    void followAttempt();

    LocalStorageService &m_storage;
    QPointer<ConversationEngine> m_engine;
    QPointer<ConversationDownloads> m_downloads;
    QVariantMap m_record;
    QString m_fileUrl;
    FilePreviewChoice m_choice;
    ImageTileSize m_imageTile;
    DownloadingFigures m_downloading;
    int m_retries = 0;
    QPointer<NoticeCenter> m_notices;
    QPointer<MessageActionHandler> m_actions;
    QTimer m_minuteTimer;
    CacheLookup m_lookup = CacheLookup::NotStarted;
    QString m_lookupUrl;
    QString m_lookupPath;
};
