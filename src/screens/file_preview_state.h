#pragma once

#include "screens/file_preview_choice.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class ConversationDownloads;
class ConversationEngine;
class LocalStorageService;

// The preview of one file message: which of the previews it shows, with the
// file on disk and the figures the preview draws. It is chosen again whenever
// the record changes; a cache lookup that it starts is answered from the
// storage service's index in memory.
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
    // The preview's download control (prepare-download, not-found and failed previews).
    Q_INVOKABLE void triggerDownload();
    Q_INVOKABLE void retryDownload();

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

    // Chooses again (a download's state changed).
    Q_INVOKABLE void refresh();

signals:
    void recordChanged();
    void choiceChanged();

private:
    FilePreviewInputs inputs() const;
    QCoro::Task<> lookUp(QString url);

    LocalStorageService &m_storage;
    QPointer<ConversationEngine> m_engine;
    QPointer<ConversationDownloads> m_downloads;
    QVariantMap m_record;
    QString m_fileUrl;
    FilePreviewChoice m_choice;
    ImageTileSize m_imageTile;
    CacheLookup m_lookup = CacheLookup::NotStarted;
    QString m_lookupUrl;
    QString m_lookupPath;
};
