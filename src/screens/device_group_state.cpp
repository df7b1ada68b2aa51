/*
 * Turns one group of the session and its devices into values that QML can bind to, and runs the
 * load, refresh and leave requests. The group is looked up in the session at each read, while the
 * devices are a copy kept from the last successful load, so the two are announced by separate
 * signals. Each request is a coroutine that waits for the session and then checks that this object
 * still exists before touching its members. Setting the session or the group id loads nothing; the
 * list fills only through loadDevices() or a refresh.
 */
#include "screens/device_group_state.h"

#include "l10n/l10n.h"
#include "utils/lifetime_guard.h"

#include <exception>

namespace {
// Only a JSON boolean counts: a missing key, the number 1 and the string "true" all read as false.
bool isTrue(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

// Missing, null, non-string and empty values all take the fallback.
QString textOr(const QJsonValue &value, const QString &fallback)
{
    const QString text = value.isString() ? value.toString() : QString();
    return text.isEmpty() ? fallback : text;
}
} // namespace

DeviceGroupState::DeviceGroupState(QObject *parent)
    : QObject(parent)
{ }

void DeviceGroupState::setSession(SessionState *session)
{
    if (m_session == session)
        return;
    // Without this the previous session would go on raising groupChanged here.
    if (m_session)
        m_session->disconnect(this);
    m_session = session;
    // A change in the session may rename or remove the group, so bindings on the group are told to
    // read it again.
    if (m_session)
        connect(m_session, &SessionState::changed, this, &DeviceGroupState::groupChanged);
    emit sessionChanged();
    emit groupChanged();
}

void DeviceGroupState::setNotices(NoticeCenter *notices)
{
    if (m_notices == notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

void DeviceGroupState::setGroupId(const QString &groupId)
{
    if (m_groupId == groupId)
        return;
    m_groupId = groupId;
    emit groupChanged();
}

// The first group with the id wins. An empty map stands for both no session and no such group,
// which is what groupFound() tests.
QVariantMap DeviceGroupState::group() const
{
    if (!m_session)
        return {};
    for (const QVariant &entry : m_session->groups()) {
        const QVariantMap group = entry.toMap();
        if (group.value(QStringLiteral("id")).toString() == m_groupId)
            return group;
    }
    return {};
}

QString DeviceGroupState::title() const
{
    const QString name = group().value(QStringLiteral("name")).toString();
    return name.isEmpty() ? L10n::instance().texts()->deviceGroup() : name;
}

QString DeviceGroupState::groupName() const
{
    const QString name = group().value(QStringLiteral("name")).toString();
    return name.isEmpty() ? L10n::instance().texts()->unnamedGroup() : name;
}

QVariantList DeviceGroupState::devices() const
{
    QVariantList cards;
    // A list that was never loaded and a loaded but empty one look the same to the caller.
    if (!m_devices)
        return cards;
    for (const QJsonValue &device : *m_devices)
        cards.append(deviceCard(device.toObject()));
    return cards;
}

QString DeviceGroupState::deviceIcon(const QJsonValue &type)
{
    // The keys must be lower case because the type is lowered before the search: "iPhone" becomes
    // "iphone" and gives phoneIphone. An unlisted type gets the general devices icon.
    static const QHash<QString, QString> icons {
        { QStringLiteral("iphone"), QStringLiteral("phoneIphone") },
        { QStringLiteral("ipad"), QStringLiteral("tabletMac") },
        { QStringLiteral("android"), QStringLiteral("phoneAndroid") },
        { QStringLiteral("mac电脑"), QStringLiteral("laptopMac") },
        { QStringLiteral("windows电脑"), QStringLiteral("laptopWindows") },
        { QStringLiteral("linux电脑"), QStringLiteral("desktop") },
        { QStringLiteral("web浏览器"), QStringLiteral("web") },
    };
    if (!type.isString())
        return QStringLiteral("devices");
    return icons.value(type.toString().toLower(), QStringLiteral("devices"));
}

QVariantMap DeviceGroupState::deviceCard(const QJsonObject &device)
{
    const AppLocalizations *texts = L10n::instance().texts();
    const bool current = isTrue(device.value(QStringLiteral("isCurrentDevice")));
    return {
        { QStringLiteral("name"), textOr(device.value(QStringLiteral("name")), texts->unnamedDevice()) },
        { QStringLiteral("isCurrentDevice"), current },
        { QStringLiteral("isOwner"), isTrue(device.value(QStringLiteral("isOwner"))) },
        { QStringLiteral("subtitle"),
            textOr(device.value(QStringLiteral("type")), texts->unknownDevice()) + QStringLiteral(" · ")
                + textOr(device.value(QStringLiteral("platform")), texts->unknownPlatform()) },
        { QStringLiteral("icon"), deviceIcon(device.value(QStringLiteral("type"))) },
        { QStringLiteral("removable"), !current && isTrue(device.value(QStringLiteral("canRemove"))) },
    };
}

QString DeviceGroupState::removeQuestion(int index) const
{
    QString name = L10n::instance().texts()->unknownDevice();
    // The check covers -1 and an index left over from a longer list. These, a list not yet loaded
    // and a device without a name all ask about unknownDevice.
    if (m_devices && index >= 0 && index < m_devices->size())
        name = textOr(m_devices->at(index).toObject().value(QStringLiteral("name")), name);
    return L10n::instance().texts()->confirmRemoveDevice() + QStringLiteral(" \"") + name + QStringLiteral("\"?");
}

void DeviceGroupState::confirmRemoveDevice()
{
    notify(L10n::instance().texts()->removeDeviceFeatureComingSoon());
}

// QML gets a plain call: the coroutine starts at once, this returns at its first wait, and the
// dropped task runs on by itself.
void DeviceGroupState::loadDevices()
{
    _loadDevices();
}

void DeviceGroupState::refresh()
{
    _refreshGroup();
}

void DeviceGroupState::leaveGroup()
{
    _leaveGroup();
}

QCoro::Task<> DeviceGroupState::_loadDevices()
{
    if (!m_session)
        co_return;
    // Taken before the wait, since the page can be destroyed during it; every path after the
    // co_await tests it first, the catch included.
    const LifetimeGuard self(this);
    m_loading = true;
    emit devicesChanged();
    try {
        QJsonArray devices = co_await m_session->getGroupDevices(m_groupId);
        if (!self)
            co_return;
        // The list is replaced only here, so the old devices stay visible while loading and after
        // a failure.
        m_devices = std::move(devices);
        m_loading = false;
        emit devicesChanged();
    } catch (const std::exception &) {
        if (!self)
            co_return;
        m_loading = false;
        emit devicesChanged();
        notify(L10n::instance().texts()->loadDevicesFailed());
    }
}

QCoro::Task<> DeviceGroupState::_refreshGroup()
{
    if (!m_session)
        co_return;
    const LifetimeGuard self(this);
    try {
        co_await m_session->refreshProfile();
        if (!self)
            co_return;
        // Not awaited: the notice below may appear while the devices are still loading. A failure
        // of that load is caught inside _loadDevices() and reported by its own notice, not as
        // refreshFailed.
        _loadDevices();
        notify(L10n::instance().texts()->groupInfoUpdated());
    } catch (const std::exception &failure) {
        if (self)
            notify(L10n::instance().texts()->refreshFailed(QString::fromUtf8(failure.what())));
    }
}

QCoro::Task<> DeviceGroupState::_leaveGroup()
{
    if (!m_session)
        co_return;
    const LifetimeGuard self(this);
    // Copied because a slot on closeRequested may destroy this object, after which m_notices could
    // not be read. The copy turns null if the notice center itself goes.
    QPointer<NoticeCenter> notices = m_notices;
    try {
        const bool left = co_await m_session->leaveGroup(m_groupId);
        // An answer of false ends here without a notice, and the page stays open.
        if (!self || !left)
            co_return;
        emit closeRequested();
        if (notices)
            notices->show(L10n::instance().texts()->leaveGroupSuccess());
    } catch (const std::exception &) {
        if (self)
            notify(L10n::instance().texts()->leaveGroupFailed());
    }
}

void DeviceGroupState::notify(const QString &text)
{
    if (m_notices)
        m_notices->show(text);
}
