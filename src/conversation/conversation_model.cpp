// The message list's rows: a view of the conversation's shared document.
#include "conversation/conversation_model.h"

#include "storage/message_record.h"

namespace {
struct RoleKey
{
    int role;
    const char *name;
};
// Roles named like the record's keys, in the order of the Role enum.
constexpr RoleKey kRoleKeys[] = {
    { ConversationModel::IdRole, "id" },
    { ConversationModel::TextRole, "text" },
    { ConversationModel::FileTypeRole, "fileType" },
    { ConversationModel::FileNameRole, "fileName" },
    { ConversationModel::FileUrlRole, "fileUrl" },
    { ConversationModel::FileSizeRole, "fileSize" },
    { ConversationModel::TimestampRole, "timestamp" },
    { ConversationModel::IsMeRole, "isMe" },
    { ConversationModel::StatusRole, "status" },
    { ConversationModel::SourceDeviceIdRole, "sourceDeviceId" },
    { ConversationModel::FilePathRole, "filePath" },
    { ConversationModel::LocalFilePathRole, "localFilePath" },
    { ConversationModel::IsTemporaryRole, "isTemporary" },
    { ConversationModel::UploadProgressRole, "uploadProgress" },
    { ConversationModel::IsLocalSentRole, "isLocalSent" },
    { ConversationModel::IsSharedTextRole, "isSharedText" },
    { ConversationModel::IsRevokedRole, "isRevoked" },
    { ConversationModel::DownloadProgressRole, "downloadProgress" },
    { ConversationModel::TransferSpeedRole, "transferSpeed" },
    { ConversationModel::EtaRole, "eta" },
    { ConversationModel::DownloadCompletedRole, "downloadCompleted" },
    { ConversationModel::DownloadFailedRole, "downloadFailed" },
    { ConversationModel::FailureReasonRole, "failureReason" },
};

const char *keyOf(int role)
{
    for (const RoleKey &entry : kRoleKeys) {
        if (entry.role == role)
            return entry.name;
    }
    return nullptr;
}
} // namespace

ConversationModel::ConversationModel(QUrl serverRoot, QObject *parent)
    : QAbstractListModel(parent)
    , m_serverRoot(std::move(serverRoot))
{ }

void ConversationModel::setDocument(std::shared_ptr<ConversationDocument> document)
{
    if (document == m_document)
        return;
    beginResetModel();
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_document = std::move(document);
    if (ConversationDocument *doc = m_document.get()) {
        m_connections = {
            connect(doc, &ConversationDocument::rowsAboutToBeInserted, this,
                [this](qsizetype first, qsizetype last) { beginInsertRows({}, int(first), int(last)); }),
            connect(doc, &ConversationDocument::rowsInserted, this,
                [this] {
                    endInsertRows();
                    emit countChanged();
                }),
            connect(doc, &ConversationDocument::rowChanged, this,
                [this](qsizetype row, const QStringList &keys) {
                    QList<int> roles = rolesOf(keys);
                    roles.append(RecordRole);
                    emit dataChanged(index(int(row)), index(int(row)), roles);
                }),
            connect(doc, &ConversationDocument::rowAboutToBeRemoved, this,
                [this](qsizetype row) { beginRemoveRows({}, int(row), int(row)); }),
            connect(doc, &ConversationDocument::rowRemoved, this,
                [this] {
                    endRemoveRows();
                    emit countChanged();
                }),
            connect(doc, &ConversationDocument::aboutToReplaceAll, this, [this] { beginResetModel(); }),
            connect(doc, &ConversationDocument::replacedAll, this,
                [this] {
                    endResetModel();
                    emit countChanged();
                }),
        };
    }
    endResetModel();
    emit countChanged();
}

int ConversationModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !m_document ? 0 : int(m_document->size());
}

QVariant ConversationModel::data(const QModelIndex &index, int role) const
{
    if (!m_document || !index.isValid() || index.row() >= m_document->size())
        return {};
    const QJsonObject &record = m_document->at(index.row());
    if (role == RecordRole)
        return record.toVariantMap();
    if (role == CompletedFileUrlRole) {
        const QJsonValue url = record.value(QLatin1String("fileUrl"));
        return url.isString() ? QVariant(MessageRecord::completeFileUrl(url.toString(), m_serverRoot)) : QVariant();
    }
    if (const char *key = keyOf(role)) {
        const QJsonValue value = record.value(QLatin1String(key));
        return value.isUndefined() || value.isNull() ? QVariant() : value.toVariant();
    }
    return {};
}

QHash<int, QByteArray> ConversationModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (const RoleKey &entry : kRoleKeys)
        names.insert(entry.role, entry.name);
    names.insert(CompletedFileUrlRole, "completedFileUrl");
    names.insert(RecordRole, "record");
    return names;
}

int ConversationModel::rowOf(const QString &id) const
{
    return m_document ? int(m_document->rowOf(id)) : -1;
}

QVariantMap ConversationModel::get(int row) const
{
    if (!m_document || row < 0 || row >= m_document->size())
        return {};
    return m_document->at(row).toVariantMap();
}

QList<int> ConversationModel::rolesOf(const QStringList &keys)
{
    QList<int> roles;
    for (const QString &key : keys) {
        for (const RoleKey &entry : kRoleKeys) {
            if (key == QLatin1String(entry.name))
                roles.append(entry.role);
        }
        if (key == QLatin1String("fileUrl"))
            roles.append(CompletedFileUrlRole);
    }
    return roles;
}
