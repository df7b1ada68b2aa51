#pragma once

#include "storage/conversation_document.h"
#include "storage/message_list_codec.h"

#include <QAbstractListModel>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The rows of one conversation for the message list: a view of the
// conversation's shared document. Merges arrive as row inserts, confirmations,
// downloads and progress as changes of single rows and roles; only a writer
// that replaces the whole list resets it.
//
// The list's bubbles take a row's whole record (the "record" role) with its
// completed file URL and its delivery state: the bubble's parts, its look and
// the message actions work on records. The roles named like a record's keys
// serve the readers of single keys, such as the filter.
//
// Until the document is read, the model may show the conversation's newest
// records as its file ends; the document's older rows then arrive in front of
// them as one insert, so a view placed at the newest message stays there.
class ConversationModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The rows belong to a conversation")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The rows are the newest records, shown while the document is read; set
    // before they arrive.
    Q_PROPERTY(bool showsNewest READ showsNewest NOTIFY showsNewestChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TextRole,
        FileTypeRole,
        FileNameRole,
        FileUrlRole,
        // The file URL with a "/api/..." path completed below the server root;
        // empty for a record without one.
        CompletedFileUrlRole,
        FileSizeRole,
        TimestampRole,
        IsMeRole,
        StatusRole,
        // The status as a DeliveryState value.
        DeliveryStateRole,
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

    // While there is no document: shows these newest records (oldest first).
    void showNewest(MessageListCodec::Decoded newest);
    // Sets keys of one of those records, for the time they are shown (null
    // removes a key); false when none is shown with this id.
    bool updateNewest(const QString &id, const QJsonObject &changes);
    void setDocument(std::shared_ptr<ConversationDocument> document);
    const std::shared_ptr<ConversationDocument> &document() const { return m_document; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return rowCount(); }
    bool showsNewest() const { return m_showsNewest; }
    Q_INVOKABLE int rowOf(const QString &id) const;
    Q_INVOKABLE QVariantMap get(int row) const;

    // The roles that show a record's key.
    static QList<int> rolesOf(const QStringList &keys);

signals:
    void countChanged();
    void showsNewestChanged();

private:
    void setShowsNewest(bool shows);
    void connectDocument();
    // The row from which the document holds the newest records shown, in
    // their order, or -1 when it does not.
    qsizetype rowOfNewest(const ConversationDocument &document) const;
    QJsonObject recordAt(qsizetype row) const;

    QUrl m_serverRoot;
    MessageListCodec::Decoded m_newest;
    bool m_showsNewest = false;
    QList<QString> m_newestIds; // the text of each shown record's id
    // The rows counted while the document's rows join those shown; else -1.
    qsizetype m_rowsJoined = -1;
    std::shared_ptr<ConversationDocument> m_document;
    QList<QMetaObject::Connection> m_connections;
};
