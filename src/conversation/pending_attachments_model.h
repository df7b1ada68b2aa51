#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

// One file waiting in the conversation's pending-files strip until it is sent
// or removed.
struct PendingAttachment
{
    QString id; // epoch milliseconds as text, unique within the strip's life
    QString name; // the file name without its folders
    qint64 size = 0; // bytes when it was added
    QString type; // "image", "video", "document", "audio" or "other"
    QString path;
};

// The pending-files strip, in the order of adding. An image tile shows the
// file itself (the view decodes it at tile size), so no file is held in memory.
class PendingAttachmentsModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The pending files belong to a conversation")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        SizeRole,
        TypeRole,
        PathRole,
        SourceRole, // a file URL for the tile's picture; empty unless an image
    };

    explicit PendingAttachmentsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_items.size()); }
    const QList<PendingAttachment> &items() const { return m_items; }

    void append(const PendingAttachment &attachment);
    // Removes every entry with this id.
    Q_INVOKABLE void remove(const QString &id);
    Q_INVOKABLE void clear();
    // Empties the strip and answers what it held (a send takes them all).
    QList<PendingAttachment> takeAll();

signals:
    void countChanged();

private:
    QList<PendingAttachment> m_items;
};
