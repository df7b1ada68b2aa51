// The message list's rows: a view of the conversation's shared document.
#include "conversation/conversation_model.h"

#include "storage/message_record.h"
#include "utils/json_id.h"

namespace {
// One entry ties a role to the record key it shows. data(), roleNames() and rolesOf() all read the
// same table, so a role entered there can be read, has a name in QML and takes part in change
// notices.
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

// Null for a role without a key of its own. data() works out RecordRole, DeliveryStateRole and
// CompletedFileUrlRole before it asks here, so null leaves it with an empty value.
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

void ConversationModel::showNewest(MessageListCodec::Decoded newest)
{
    // Once a document is set it supplies the rows, so a tail that arrives later is dropped.
    if (m_document || newest.messages.isEmpty())
        return;
    // Told before the rows arrive, so that a view can prepare for them.
    setShowsNewest(true);
    beginResetModel();
    m_newest = std::move(newest);
    // Entry k is the id of m_newest.messages[k], and updateNewest() and rowOfNewest() rely on that
    // shared index. Both lists must change together.
    m_newestIds.clear();
    for (qsizetype k = 0; k < m_newest.ids.size(); ++k)
        m_newestIds.append(m_newest.ids.at(k).text(m_newest.encodedMessages.view(k)));
    endResetModel();
    emit countChanged();
}

// Changes the decoded record in memory only; its encoded line stays as the file had it, which
// setDocument() later compares with the document. The result is true when the id was found, even
// if no value differed.
bool ConversationModel::updateNewest(const QString &id, const QJsonObject &changes)
{
    // An empty id is refused because records without an id are listed with an empty text and would
    // match it.
    const qsizetype row = m_document || id.isEmpty() ? -1 : m_newestIds.indexOf(id);
    if (row < 0)
        return false;
    QJsonObject &record = m_newest.messages[row];
    QStringList changed;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        // Compared before the write below, so only real differences are announced: a null for a
        // key the record lacks is no change, while a null for a key it holds is one.
        if (it.value().isNull() || it.value().isUndefined() ? record.contains(it.key())
                                                            : record.value(it.key()) != it.value())
            changed.append(it.key());
        if (it.value().isNull() || it.value().isUndefined())
            record.remove(it.key());
        else
            record.insert(it.key(), it.value());
    }
    // The shown record is found by its new id from now on, as in the document.
    if (changes.contains(QStringLiteral("id")))
        m_newestIds[row] = JsonId::text(record.value(QStringLiteral("id")));
    if (!changed.isEmpty()) {
        QList<int> roles = rolesOf(changed);
        // The whole record is a role too, so a change of any key changes it, even a key that has
        // no role.
        roles.append(RecordRole);
        emit dataChanged(index(int(row)), index(int(row)), roles);
    }
    return true;
}

// Finds the document row where the shown tail begins, or -1 when the document does not hold those
// records as one unbroken run. The tail must not be empty. An id changed through updateNewest()
// matches only if the document holds the new id as well.
qsizetype ConversationModel::rowOfNewest(const ConversationDocument &document) const
{
    const qsizetype shown = m_newest.messages.size();
    // Found by the first record's id; one without an id is looked for at the end.
    const QString &firstId = m_newestIds.constFirst();
    // With 500 rows in the document and 30 shown, a first record without an id is expected at row
    // 470.
    const qsizetype first = firstId.isEmpty() ? document.size() - shown : document.rowOf(firstId);
    // The start is negative when the id is unknown or the document is shorter than the tail. The
    // second test keeps the loop below within the document.
    if (first < 0 || first + shown > document.size())
        return -1;
    for (qsizetype k = 0; k < shown; ++k) {
        const QString &id = m_newestIds.at(k);
        // A record with an id may have changed its content and still match; one without an id must
        // have the same bytes.
        if (id.isEmpty() ? document.lines().view(first + k) != m_newest.encodedMessages.view(k)
                         : document.idAt(first + k) != id)
            return -1;
    }
    return first;
}

// Joins the document to the tail already shown when the two match, using row inserts so that a
// view keeps its rows and position. In any other case, a null document included, the model is
// reset.
void ConversationModel::setDocument(std::shared_ptr<ConversationDocument> document)
{
    if (document == m_document)
        return;
    const qsizetype first = !m_document && !m_newest.messages.isEmpty() && document ? rowOfNewest(*document) : -1;
    if (first >= 0) {
        // The rows shown stay where they are: the older ones go in front of
        // them, and any added since the file was read after them.
        const MessageListCodec::Decoded shown = std::exchange(m_newest, {});
        m_newestIds.clear();
        const qsizetype count = shown.messages.size();
        // The document holds all its rows at once, but views must learn of them insert by insert,
        // so rowCount() reports this figure meanwhile. With 500 rows and a tail of 30 found at row
        // 465, it goes from 30 to 495 and then to 500.
        m_rowsJoined = count;
        m_document = std::move(document);
        connectDocument();
        if (first > 0) {
            beginInsertRows({}, 0, int(first - 1));
            m_rowsJoined += first;
            endInsertRows();
        }
        const qsizetype size = m_document->size();
        if (first + count < size) {
            beginInsertRows({}, int(first + count), int(size - 1));
            m_rowsJoined = size;
            endInsertRows();
        }
        // Hands the count back to the document; left set, it would hide every later insert and
        // removal from rowCount().
        m_rowsJoined = -1;
        setShowsNewest(false);
        // A record shown as the file had it and changed since is shown as it is now.
        for (qsizetype k = 0; k < count; ++k) {
            if (m_document->lines().view(first + k) != shown.encodedMessages.view(k))
                emit dataChanged(index(int(first + k)), index(int(first + k)));
        }
        emit countChanged();
        return;
    }
    beginResetModel();
    // The document is shared and may live on elsewhere, so its signals must no longer reach this
    // model once another one is shown.
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_newest = {};
    m_newestIds.clear();
    m_document = std::move(document);
    connectDocument();
    endResetModel();
    setShowsNewest(false);
    emit countChanged();
}

// Signals only a real change, so setDocument() can clear the flag whether or not a tail was shown.
void ConversationModel::setShowsNewest(bool shows)
{
    if (shows == m_showsNewest)
        return;
    m_showsNewest = shows;
    emit showsNewestChanged();
}

// Passes the document's paired signals on as the model's begin and end calls, which must enclose
// the actual change of rows. A null document connects nothing.
void ConversationModel::connectDocument()
{
    ConversationDocument *doc = m_document.get();
    if (!doc)
        return;
    m_connections = {
        connect(doc, &ConversationDocument::rowsAboutToBeInserted, this,
            [this](qsizetype first, qsizetype last) { beginInsertRows({}, int(first), int(last)); }),
        connect(doc, &ConversationDocument::rowsInserted, this,
            [this] {
                endInsertRows();
                // Sent after the insert has ended, so that a handler reads the new count.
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

int ConversationModel::rowCount(const QModelIndex &parent) const
{
    // A list has no child rows, so a valid parent has none.
    if (parent.isValid())
        return 0;
    if (m_rowsJoined >= 0)
        return int(m_rowsJoined);
    return int(m_document ? m_document->size() : m_newest.messages.size());
}

// Does not check the row; data() and get() compare it with rowCount() first.
QJsonObject ConversationModel::recordAt(qsizetype row) const
{
    return m_document ? m_document->at(row) : m_newest.messages.at(row);
}

QVariant ConversationModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const QJsonObject record = recordAt(index.row());
    if (role == RecordRole)
        return record.toVariantMap();
    if (role == DeliveryStateRole)
        return int(MessageRecord::deliveryState(record.value(MessageRecordKeys::kStatus)));
    if (role == CompletedFileUrlRole) {
        const QJsonValue url = record.value(QLatin1String("fileUrl"));
        // A record without a file URL gives an empty string here, whereas FileUrlRole gives an
        // invalid value.
        return url.isString() ? MessageRecord::completeFileUrl(url.toString(), m_serverRoot) : QString();
    }
    if (const char *key = keyOf(role)) {
        const QJsonValue value = record.value(QLatin1String(key));
        // A missing key and a stored null look the same to the view: both are undefined in QML.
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
    names.insert(DeliveryStateRole, "deliveryState");
    names.insert(RecordRole, "record");
    return names;
}

int ConversationModel::rowOf(const QString &id) const
{
    if (m_document)
        return int(m_document->rowOf(id));
    // Records without an id share the empty text, so an empty id finds none of them.
    return id.isEmpty() ? -1 : int(m_newestIds.indexOf(id));
}

QVariantMap ConversationModel::get(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return recordAt(row).toVariantMap();
}

// Translates changed record keys into the roles that show them. A key without a role adds nothing;
// callers append RecordRole, so the list they emit is never empty, which views would read as a
// change of every role.
QList<int> ConversationModel::rolesOf(const QStringList &keys)
{
    QList<int> roles;
    for (const QString &key : keys) {
        for (const RoleKey &entry : kRoleKeys) {
            if (key == QLatin1String(entry.name))
                roles.append(entry.role);
        }
        // Roles computed from a key must be announced with it: a changed fileUrl yields both
        // FileUrlRole and CompletedFileUrlRole. A new computed role needs a line here, or views
        // keep its old value.
        if (key == QLatin1String("fileUrl"))
            roles.append(CompletedFileUrlRole);
        if (key == MessageRecordKeys::kStatus)
            roles.append(DeliveryStateRole);
    }
    return roles;
}
