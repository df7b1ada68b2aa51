/*
 * Keeps the pending files as the rows of a flat list and wraps each change in the matching begin
 * and end calls, so attached views stay in step. Adding and removing touch single rows, while
 * emptying the strip goes through one model reset in takeAll(), which clear() shares.
 * countChanged() follows only after the model is consistent again.
 */
#include "conversation/pending_attachments_model.h"

#include <QUrl>

PendingAttachmentsModel::PendingAttachmentsModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

int PendingAttachmentsModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is itself a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant PendingAttachmentsModel::data(const QModelIndex &index, int role) const
{
    // The check also rejects a row past the end, which keeps the at() below in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const PendingAttachment &item = m_items.at(index.row());
    switch (role) {
    case IdRole:
        return item.id;
    case Qt::DisplayRole:
    case NameRole:
        return item.name;
    case SizeRole:
        return item.size;
    case TypeRole:
        return item.type;
    case PathRole:
        return item.path;
    case SourceRole:
        return item.type == QLatin1String("image") ? QUrl::fromLocalFile(item.path) : QUrl();
    default:
        return {};
    }
}

QHash<int, QByteArray> PendingAttachmentsModel::roleNames() const
{
    return { { IdRole, "attachmentId" }, { NameRole, "name" }, { SizeRole, "size" }, { TypeRole, "type" },
        { PathRole, "path" }, { SourceRole, "source" } };
}

void PendingAttachmentsModel::append(const PendingAttachment &attachment)
{
    beginInsertRows({}, int(m_items.size()), int(m_items.size()));
    m_items.append(attachment);
    endInsertRows();
    emit countChanged();
}

void PendingAttachmentsModel::remove(const QString &id)
{
    bool removed = false;
    // Going backwards, a removal does not shift the rows still to be visited. Each match gets its
    // own begin and end pair, as matches need not be adjacent.
    for (qsizetype row = m_items.size() - 1; row >= 0; --row) {
        if (m_items.at(row).id != id)
            continue;
        beginRemoveRows({}, int(row), int(row));
        m_items.removeAt(row);
        endRemoveRows();
        removed = true;
    }
    if (removed)
        emit countChanged();
}

void PendingAttachmentsModel::clear()
{
    takeAll();
}

QList<PendingAttachment> PendingAttachmentsModel::takeAll()
{
    // An empty strip neither resets the views nor notifies.
    if (m_items.isEmpty())
        return {};
    beginResetModel();
    QList<PendingAttachment> taken = std::exchange(m_items, {});
    endResetModel();
    emit countChanged();
    return taken;
}
