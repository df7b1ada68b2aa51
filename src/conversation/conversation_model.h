#pragma once

#include "storage/conversation_document.h"

#include <QAbstractListModel>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The rows of one conversation for the message list: a view of the
// conversation's shared document. Merges arrive as row inserts, confirmations,
// downloads and progress as changes of single rows and roles; only a writer
// that replaces the whole list resets it.
class ConversationModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The rows belong to a conversation")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TextRole,
        FileTypeRole,
        FileNameRole,
        FileUrlRole,
        // The file URL with a "/api/..." path completed below the server root.
        CompletedFileUrlRole,
        FileSizeRole,
        TimestampRole,
        IsMeRole,
        StatusRole,
        SourceDeviceIdRole,
        FilePathRole,
        LocalFilePathRole,
        IsTemporaryRole,
        UploadProgressRole,
        IsLocalSentRole,
        IsSharedTextRole,
        IsRevokedRole,
        DownloadProgressRole,
        TransferSpeedRole,
        EtaRole,
        DownloadCompletedRole,
        DownloadFailedRole,
        FailureReasonRole,
        // The whole record as a map.
        RecordRole,
    };
    Q_ENUM(Role)

    explicit ConversationModel(QUrl serverRoot = {}, QObject *parent = nullptr);

    void setDocument(std::shared_ptr<ConversationDocument> document);
    const std::shared_ptr<ConversationDocument> &document() const { return m_document; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return rowCount(); }
    Q_INVOKABLE int rowOf(const QString &id) const;
    Q_INVOKABLE QVariantMap get(int row) const;

    // The roles that show a record's key.
    static QList<int> rolesOf(const QStringList &keys);

signals:
    void countChanged();

private:
    QUrl m_serverRoot;
    std::shared_ptr<ConversationDocument> m_document;
    QList<QMetaObject::Connection> m_connections;
};
