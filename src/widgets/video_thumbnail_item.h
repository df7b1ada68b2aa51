#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class VideoThumbnailer;

// The picture of a video tile: asks the thumbnailer for the file's first
// frame and draws it scaled to fit, centred. Its status tells the tile which
// look to show.
class VideoThumbnail : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString filePath READ filePath WRITE setFilePath NOTIFY filePathChanged)
    Q_PROPERTY(QString fileUrl READ fileUrl WRITE setFileUrl NOTIFY fileUrlChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)

public:
    enum class Status { Loading, Ready, Error };
    Q_ENUM(Status)

    explicit VideoThumbnail(QQuickItem *parent = nullptr);

    QString filePath() const { return m_filePath; }
    void setFilePath(const QString &path);
    QString fileUrl() const { return m_fileUrl; }
    void setFileUrl(const QString &url);
    Status status() const { return m_status; }
    QImage image() const { return m_image; }

    // Tests give the tile a thumbnailer of their own.
    static void setWindowThumbnailer(VideoThumbnailer *thumbnailer);

    void paint(QPainter *painter) override;

signals:
    void filePathChanged();
    void fileUrlChanged();
    void statusChanged();

protected:
    void componentComplete() override;

private:
    void restart();
    QCoro::Task<> make(QString path, quint64 generation);
    void setStatus(Status status);

    QString m_filePath;
    QString m_fileUrl;
    Status m_status = Status::Loading;
    QImage m_image;
    quint64 m_generation = 0;
};
