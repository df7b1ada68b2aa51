#pragma once

#include <QJsonObject>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The kinds of message the filter keeps; the index is what the params store.
namespace MessageFilterType {
Q_NAMESPACE
QML_ELEMENT

enum Value { All, Text, Image, Video, Document };
Q_ENUM_NS(Value)

// "MessageFilterType." followed by the value's name.
QString name(Value type);
} // namespace MessageFilterType

// One kind of message and a keyword that its text or file name contains; the
// empty filter (all, no keyword) keeps everything. Its map form, the params,
// is {"type": index, "searchKeyword": the keyword as typed}.
class MessageFilter
{
public:
    MessageFilterType::Value type = MessageFilterType::All;
    QString searchKeyword;

    // Absent keys give all and the empty keyword; a type that is no index of a kind gives all.
    static MessageFilter fromParams(const QVariantMap &params);
    QVariantMap toParams() const;
    MessageFilter copyWith(std::optional<MessageFilterType::Value> type, std::optional<QString> keyword = {}) const;
    bool hasActiveFilters() const { return type != MessageFilterType::All || !searchKeyword.isEmpty(); }
    bool matchesMessage(const QJsonObject &message) const;
    static MessageFilterType::Value messageType(const QJsonObject &message);

    friend bool operator==(const MessageFilter &, const MessageFilter &) = default;
};

size_t qHash(const MessageFilter &filter, size_t seed = 0);

// The conversation's list narrowed by a filter, following the list as it
// changes. The filter is set from its params, as the home window holds them.
class MessageFilterModel : public QSortFilterProxyModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap filterParams READ filterParams WRITE setFilterParams NOTIFY filterChanged)
    Q_PROPERTY(bool hasActiveFilters READ hasActiveFilters NOTIFY filterChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit MessageFilterModel(QObject *parent = nullptr);

    MessageFilter filter() const { return m_filter; }
    void setFilter(const MessageFilter &filter);
    QVariantMap filterParams() const { return m_filter.toParams(); }
    void setFilterParams(const QVariantMap &params) { setFilter(MessageFilter::fromParams(params)); }
    bool hasActiveFilters() const { return m_filter.hasActiveFilters(); }
    int count() const { return rowCount(); }

signals:
    void filterChanged();
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    MessageFilter m_filter;
};

// The filter panel's edits: starts from the filter it is opened with, changes
// only itself until Confirm hands the edited filter on; Cancel returns to the start.
class MessageFilterEditor : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap filterParams READ filterParams WRITE setFilterParams NOTIFY startChanged)
    Q_PROPERTY(int type READ type NOTIFY editChanged)
    Q_PROPERTY(QString searchKeyword READ searchKeyword NOTIFY editChanged)
    Q_PROPERTY(bool hasActiveFilters READ hasActiveFilters NOTIFY editChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY editChanged)

public:
    using QObject::QObject;

    QVariantMap filterParams() const { return m_start.toParams(); }
    // A filter equal to the current start leaves edits in progress alone.
    void setFilterParams(const QVariantMap &params);
    int type() const { return m_edit.type; }
    QString searchKeyword() const { return m_edit.searchKeyword; }
    bool hasActiveFilters() const { return m_edit.hasActiveFilters(); }
    QString statusText() const;
    MessageFilter edited() const { return m_edit; }

    Q_INVOKABLE QString typeLabel(int type) const;
    Q_INVOKABLE void selectType(int type);
    Q_INVOKABLE void setKeyword(const QString &keyword);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void confirm();

signals:
    void startChanged();
    void editChanged();
    // The edited filter's params, handed to the home window.
    void filterConfirmed(const QVariantMap &params);
    void closeRequested();

private:
    void edit(const MessageFilter &filter);

    MessageFilter m_start;
    MessageFilter m_edit;
};
