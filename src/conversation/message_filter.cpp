/*
 * Narrows a conversation's messages by kind and keyword, with the filter passed around as a params
 * map. The editor parses such a map into a start and a working copy, changes the working copy
 * alone, and emits it as params on confirm. The proxy model parses params the same way, stores the
 * filter and then has its rows judged again. Each row is rebuilt as a small JSON object and goes
 * through the same matching as a whole message. Both compare filters first, so setting an equal
 * one emits nothing.
 */
#include "conversation/message_filter.h"

#include "conversation/conversation_model.h"
#include "l10n/l10n.h"

#include <QHashFunctions>
#include <QMetaEnum>

QString MessageFilterType::name(Value type)
{
    // A value outside the enum gives a null key and so an empty name; the check below keeps
    // name[0] from being read then. Image gives "MessageFilterType.image".
    const char *key = QMetaEnum::fromType<Value>().valueToKey(type);
    QString name = QString::fromLatin1(key);
    if (!name.isEmpty())
        name[0] = name[0].toLower();
    return QStringLiteral("MessageFilterType.") + name;
}

MessageFilter MessageFilter::fromParams(const QVariantMap &params)
{
    MessageFilter filter;
    bool isNumber = false;
    const int index = params.value(QStringLiteral("type"), 0).toInt(&isNumber);
    // The bounds rely on All being the first enumerator and Document the last. An index of 2 gives
    // Image, while 5, -1 or "abc" leave All.
    if (isNumber && index >= MessageFilterType::All && index <= MessageFilterType::Document)
        filter.type = MessageFilterType::Value(index);
    filter.searchKeyword = params.value(QStringLiteral("searchKeyword")).toString();
    return filter;
}

QVariantMap MessageFilter::toParams() const
{
    return { { QStringLiteral("type"), int(type) }, { QStringLiteral("searchKeyword"), searchKeyword } };
}

MessageFilter MessageFilter::copyWith(
    std::optional<MessageFilterType::Value> newType, std::optional<QString> keyword) const
{
    // An absent optional keeps the current value, whereas a present but empty keyword clears it.
    return { newType.value_or(type), keyword.value_or(searchKeyword) };
}

MessageFilterType::Value MessageFilter::messageType(const QJsonObject &message)
{
    const QJsonValue fileType = message.value(QStringLiteral("fileType"));
    if (fileType.isUndefined() || fileType.isNull())
        return MessageFilterType::Text;
    const QString word = fileType.isString() ? fileType.toString() : fileType.toVariant().toString();
    // The comparison is case-sensitive, and whatever is neither word counts as a document: "pdf",
    // "Image" and the empty string alike.
    if (word == QLatin1String("image"))
        return MessageFilterType::Image;
    if (word == QLatin1String("video"))
        return MessageFilterType::Video;
    return MessageFilterType::Document;
}

bool MessageFilter::matchesMessage(const QJsonObject &message) const
{
    if (type != MessageFilterType::All && type != messageType(message))
        return false;
    if (searchKeyword.isEmpty())
        return true;
    const auto textOf = [&message](const char *key) {
        const QJsonValue value = message.value(QLatin1String(key));
        return value.isUndefined() || value.isNull() ? QString()
            : value.isString()                       ? value.toString()
                                                     : value.toVariant().toString();
    };
    // The space keeps the two fields apart: text "cat" with file name "alog.txt" does not match
    // "catalog".
    const QString haystack = textOf("text") + QLatin1Char(' ') + textOf("fileName");
    return haystack.toLower().contains(searchKeyword.toLower());
}

size_t qHash(const MessageFilter &filter, size_t seed)
{
    // A field added to the filter joins the defaulted equality by itself, but has to be added here
    // by hand.
    return qHashMulti(seed, int(filter.type), filter.searchKeyword);
}

MessageFilterModel::MessageFilterModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
    connect(this, &QAbstractItemModel::rowsInserted, this, &MessageFilterModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &MessageFilterModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &MessageFilterModel::countChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &MessageFilterModel::countChanged);
}

void MessageFilterModel::setFilter(const MessageFilter &filter)
{
    if (filter == m_filter)
        return;
    m_filter = filter;
    // The row test reads m_filter, so the new filter must be stored before the rows are judged
    // again.
    invalidateRowsFilter();
    emit filterChanged();
    emit countChanged();
}

bool MessageFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (!m_filter.hasActiveFilters())
        return true;
    // Only the three keys the filter reads, not the whole record.
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    // A role without a value becomes JSON null, so a row with no file type counts as text. A key
    // that matchesMessage starts to read must be added here too.
    return m_filter.matchesMessage(
        { { QStringLiteral("fileType"), QJsonValue::fromVariant(index.data(ConversationModel::FileTypeRole)) },
            { QStringLiteral("text"), QJsonValue::fromVariant(index.data(ConversationModel::TextRole)) },
            { QStringLiteral("fileName"), QJsonValue::fromVariant(index.data(ConversationModel::FileNameRole)) } });
}

void MessageFilterEditor::setFilterParams(const QVariantMap &params)
{
    const MessageFilter filter = MessageFilter::fromParams(params);
    if (filter == m_start)
        return;
    // A different start also replaces the working copy, which drops edits in progress.
    m_start = filter;
    emit startChanged();
    edit(filter);
}

QString MessageFilterEditor::statusText() const
{
    const AppLocalizations *texts = L10n::instance().texts();
    return m_edit.hasActiveFilters() ? texts->filterActive() : texts->filterInactive();
}

QString MessageFilterEditor::typeLabel(int type) const
{
    const AppLocalizations *texts = L10n::instance().texts();
    switch (type) {
    case MessageFilterType::Text:
        return texts->text();
    case MessageFilterType::Image:
        return texts->image();
    case MessageFilterType::Video:
        return texts->video();
    case MessageFilterType::Document:
        return texts->document();
    default:
        return texts->all();
    }
}

void MessageFilterEditor::selectType(int type)
{
    if (type >= MessageFilterType::All && type <= MessageFilterType::Document)
        edit(m_edit.copyWith(MessageFilterType::Value(type)));
}

void MessageFilterEditor::setKeyword(const QString &keyword)
{
    edit(m_edit.copyWith(std::nullopt, keyword));
}

void MessageFilterEditor::cancel()
{
    edit(m_start);
    emit closeRequested();
}

void MessageFilterEditor::confirm()
{
    // The start stays as it was here; it moves when setFilterParams receives the new params.
    emit filterConfirmed(m_edit.toParams());
    emit closeRequested();
}

void MessageFilterEditor::edit(const MessageFilter &filter)
{
    if (filter == m_edit)
        return;
    m_edit = filter;
    emit editChanged();
}
