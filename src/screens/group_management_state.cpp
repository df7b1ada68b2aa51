/*
 * Drives the group management page from a local copy of the group and two loaded records, its
 * details and its members. load() fetches both and publishes them with contentChanged; the getters
 * build their texts from these records on each read. An action starts a coroutine that raises a
 * progress flag, waits for the holder's operation, lowers the flag and reports by a notice. The
 * group has to be set before loading or a group action, since these take the group's id from the
 * copy.
 */
#include "screens/group_management_state.h"

#include "l10n/l10n.h"
#include "theme/app_theme.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"
#include "utils/time_utils.h"

#include <QHash>

#include <exception>

namespace {
const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");

QString nameOr(const QJsonObject &record, const QString &fallback)
{
    // A number, null, a missing name or an empty string gives the fallback; spaces alone still
    // count as a name here.
    const QJsonValue name = record.value(kName);
    return name.isString() && !name.toString().isEmpty() ? name.toString() : fallback;
}

bool isMe(const QJsonObject &member)
{
    // Only the JSON boolean true counts: the text "true", the number 1 or a missing field leaves
    // the member another device.
    return member.value(QStringLiteral("isMe")) == QJsonValue(true);
}

// An exception's own words: the holder reports its failures by error(), never by throwing.
QString failureText(const std::exception &failure)
{
    return QString::fromUtf8(failure.what());
}
} // namespace

GroupManagementState::GroupManagementState(QObject *parent)
    : QObject(parent)
{ }

void GroupManagementState::setGroups(GroupProvider *groups)
{
    // Setting the same holder again returns early, so operations given through setGroupOperations
    // stay; a different holder replaces them together with the pointer.
    if (m_groups == groups)
        return;
    m_groups = groups;
    m_operations = GroupOperations::of(groups);
    emit groupsChanged();
}

void GroupManagementState::setNotices(NoticeCenter *notices)
{
    if (m_notices == notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

void GroupManagementState::setGroup(const QVariantMap &group)
{
    m_currentGroupData = QJsonObject::fromVariantMap(group);
    // Both signals are needed: the title and the creation date follow groupChanged, while the
    // card's name and description, which fall back on this copy, follow contentChanged. Nothing is
    // fetched until load() is called.
    emit groupChanged();
    emit contentChanged();
}

QString GroupManagementState::groupId() const
{
    return JsonId::text(m_currentGroupData.value(kId));
}

QString GroupManagementState::title() const
{
    return nameOr(m_currentGroupData, L10n::instance().texts()->groupManagement());
}

QJsonObject GroupManagementState::cardGroup() const
{
    // The copy stands in until details have arrived, and again when a load answers without any.
    return m_groupDetails ? *m_groupDetails : m_currentGroupData;
}

QString GroupManagementState::groupName() const
{
    return nameOr(cardGroup(), L10n::instance().texts()->unnamedGroup());
}

QString GroupManagementState::groupDescription() const
{
    const QJsonValue description = cardGroup().value(QStringLiteral("description"));
    return description.isString() ? description.toString() : QString();
}

QString GroupManagementState::createdOn() const
{
    const QJsonValue createdAt = m_currentGroupData.value(QStringLiteral("createdAt"));
    const AppLocalizations *texts = L10n::instance().texts();
    if (createdAt.isUndefined() || createdAt.isNull())
        return texts->unknownDate();
    return TimeUtils::formatDateTime(createdAt.toVariant(), texts->unknownDate());
}

QString GroupManagementState::currentName() const
{
    const QJsonValue name = m_currentGroupData.value(kName);
    return name.isString() ? name.toString() : QString();
}

// The backend describes a device by the type word it registered with
// ("Linux电脑", "iPhone"), the same words the device group page reads; the
// general words "desktop", "tablet" and "web" count as well.
QString GroupManagementState::deviceEmoji(const QJsonValue &type)
{
    // The keys are in lower case because the type is lowered before the lookup: "Linux电脑" becomes
    // "linux电脑" and finds 💻. "iPhone" has no entry and gets the default 📱, as does a type that is
    // not a string.
    static const QHash<QString, QString> emojis {
        { QStringLiteral("desktop"), QStringLiteral("💻") },
        { QStringLiteral("mac电脑"), QStringLiteral("💻") },
        { QStringLiteral("windows电脑"), QStringLiteral("💻") },
        { QStringLiteral("linux电脑"), QStringLiteral("💻") },
        { QStringLiteral("tablet"), QStringLiteral("📟") },
        { QStringLiteral("ipad"), QStringLiteral("📟") },
        { QStringLiteral("web"), QStringLiteral("🌐") },
        { QStringLiteral("web浏览器"), QStringLiteral("🌐") },
    };
    const QString kind = type.isString() ? type.toString().toLower() : QString();
    return emojis.value(kind, QStringLiteral("📱"));
}

QVariantList GroupManagementState::members() const
{
    QVariantList cards;
    if (!m_members)
        return cards;
    const AppLocalizations *texts = L10n::instance().texts();
    for (const QJsonValue &value : *m_members) {
        const QJsonObject member = value.toObject();
        cards.append(QVariantMap {
            { QStringLiteral("name"), nameOr(member, texts->unknownDevice()) },
            { QStringLiteral("isMe"), isMe(member) },
            { QStringLiteral("online"), member.value(QStringLiteral("status")) == QLatin1String("online") },
            { QStringLiteral("emoji"), deviceEmoji(member.value(QStringLiteral("type"))) },
            { QStringLiteral("details"),
                member.value(QStringLiteral("platform")).toVariant().toString() + QLatin1Char(' ')
                    + member.value(QStringLiteral("model")).toVariant().toString() },
            { QStringLiteral("connected"),
                texts->deviceConnected() + QLatin1Char(' ')
                    + TimeUtils::formatDateTime(member.value(QStringLiteral("joinedAt")).toVariant()) },
        });
    }
    return cards;
}

QString GroupManagementState::membersTitle() const
{
    return L10n::instance().texts()->groupMembers() + QStringLiteral(" (")
        + QString::number(m_members ? m_members->size() : 0) + QLatin1Char(')');
}

QJsonObject GroupManagementState::memberAt(int index) const
{
    // Outside the list the answer is an empty object, which removeDevice takes as no member and
    // memberName as an unknown device.
    if (!m_members || index < 0 || index >= m_members->size())
        return {};
    return m_members->at(index).toObject();
}

QStringList GroupManagementState::memberOptions(int index) const
{
    // The range is checked here as well because memberAt's empty object would pass for another
    // device and offer "remove" on a row that is not there.
    if (!m_members || index < 0 || index >= m_members->size())
        return {};
    if (!isMe(memberAt(index)))
        return { QStringLiteral("remove") };
    const bool onlyMember = m_members->size() == 1;
    return { QStringLiteral("renameDevice"), onlyMember ? QStringLiteral("dissolve") : QStringLiteral("leave") };
}

QString GroupManagementState::memberName(int index) const
{
    return nameOr(memberAt(index), L10n::instance().texts()->unknownDevice());
}

QString GroupManagementState::removeQuestion(int index) const
{
    return L10n::instance().texts()->removeDevice() + QStringLiteral("「") + memberName(index) + QStringLiteral("」?");
}

void GroupManagementState::load()
{
    // The discarded task keeps running: a QCoro task starts at once and is not cancelled when its
    // handle goes.
    _loadGroupDetails();
}

QCoro::Task<> GroupManagementState::_loadGroupDetails()
{
    const LifetimeGuard self(this);
    setLoading(true);
    // The copy in the coroutine's frame keeps both requests on the same holder, even when
    // setGroups rebinds m_operations between them.
    const GroupOperations operations = m_operations;
    const QString id = groupId();
    try {
        std::optional<QJsonObject> details = co_await operations.getGroupDetails(id);
        if (!self)
            co_return;
        std::optional<QJsonArray> members = co_await operations.getGroupMembers(id);
        if (!self)
            co_return;
        // Both answers are stored only after both have come, so an exception in the second request
        // leaves the former details and members in place. They must be stored before
        // setLoading(false), whose contentChanged makes the page read them. An answer of none is
        // stored too and clears what was loaded before.
        m_groupDetails = std::move(details);
        m_members = std::move(members);
        setLoading(false);
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        setLoading(false);
        notify(L10n::instance().texts()->loadGroupInfoFailed() + QStringLiteral(": ") + failureText(failure));
    }
}

void GroupManagementState::removeDevice(int index)
{
    // The index is turned into the member's record before anything waits, so a reload that shifts
    // the rows cannot change which device is removed.
    const QJsonObject member = memberAt(index);
    if (!member.isEmpty())
        _performRemoveDevice(member);
}

QCoro::Task<> GroupManagementState::_performRemoveDevice(QJsonObject member)
{
    const LifetimeGuard self(this);
    const AppLocalizations *texts = L10n::instance().texts();
    const GroupOperations operations = m_operations;
    // The presence of deviceId decides, not its value: with deviceId 7 and id 3 the device removed
    // is 7, and id serves only when the other key is absent.
    const QJsonValue deviceId
        = member.contains(QStringLiteral("deviceId")) ? member.value(QStringLiteral("deviceId")) : member.value(kId);
    setLoading(true);
    try {
        const bool removed = co_await operations.removeDevice(groupId(), JsonId::text(deviceId));
        if (!self)
            co_return;
        setLoading(false);
        if (removed) {
            notify(L10n::instance().texts()->deviceRemoved(), AppTheme::successGreen());
            // The loading flag goes up again inside the reload, which catches its own failures.
            // Nothing of this page is touched after that wait, so no further check of self
            // follows.
            co_await _loadGroupDetails();
        } else {
            const QString error = operations.errorText();
            notify(error.isEmpty() ? texts->error() : error, AppTheme::errorRed());
        }
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        setLoading(false);
        notify(L10n::instance().texts()->error() + QStringLiteral(": ") + failureText(failure), AppTheme::errorRed());
    }
}

void GroupManagementState::leaveGroup()
{
    _performLeave(Leaving::Leave);
}

void GroupManagementState::dissolveGroup()
{
    _performLeave(Leaving::Dissolve);
}

QCoro::Task<> GroupManagementState::_performLeave(Leaving kind)
{
    const LifetimeGuard self(this);
    // Held apart from the page because closeRequested may destroy it, and the success notice comes
    // after.
    QPointer<NoticeCenter> notices = m_notices;
    const GroupOperations operations = m_operations;
    const bool dissolve = kind == Leaving::Dissolve;
    setLoading(true);
    try {
        // Dissolving is leaving as the last member.
        const bool left = co_await operations.leaveGroup(groupId());
        if (!self)
            co_return;
        setLoading(false);
        const AppLocalizations *texts = L10n::instance().texts();
        if (left) {
            // From here to co_return only locals of the coroutine are used: a receiver may delete
            // the page during this signal.
            emit closeRequested();
            if (notices)
                notices->showSuccess(dissolve ? texts->groupDissolveSuccess() : texts->groupLeaveSuccess());
            co_return;
        }
        const QString error = operations.errorText();
        const QString fallback = dissolve ? texts->groupDissolveFailed() : texts->groupLeaveFailed();
        notify(error.isEmpty() ? fallback : error, AppTheme::errorRed());
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        setLoading(false);
        const AppLocalizations *texts = L10n::instance().texts();
        notify((dissolve ? texts->groupDissolveFailed() : texts->groupLeaveFailed()) + QStringLiteral(": ")
                + failureText(failure),
            AppTheme::errorRed());
    }
}

bool GroupManagementState::renameGroup(const QString &name)
{
    // Surrounding spaces are cut before the check and the sending: " Home " is sent as "Home", and
    // a name of spaces alone is refused without asking the backend.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        notify(L10n::instance().texts()->groupNameHint());
        return false;
    }
    _performRenameGroup(trimmed);
    return true;
}

QCoro::Task<> GroupManagementState::_performRenameGroup(QString name)
{
    const LifetimeGuard self(this);
    const GroupOperations operations = m_operations;
    setRenaming(true);
    try {
        const bool renamed = co_await operations.renameGroup(groupId(), name);
        if (!self)
            co_return;
        setRenaming(false);
        if (renamed) {
            // The copy is changed only after the backend agreed; title() and currentName() read
            // it, so the next rename dialog starts with the new name.
            m_currentGroupData.insert(kName, name);
            emit groupChanged();
            emit contentChanged();
            notify(L10n::instance().texts()->groupRenameSuccess(), AppTheme::successGreen());
        } else {
            notify(L10n::instance().texts()->groupRenameFailed(), AppTheme::errorRed());
        }
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        setRenaming(false);
        notify(L10n::instance().texts()->renameFailed() + QStringLiteral(": ") + failureText(failure),
            AppTheme::errorRed());
    }
}

bool GroupManagementState::renameDevice(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        notify(L10n::instance().texts()->deviceName());
        return false;
    }
    _performRenameDevice(trimmed);
    return true;
}

QCoro::Task<> GroupManagementState::_performRenameDevice(QString name)
{
    const LifetimeGuard self(this);
    const GroupOperations operations = m_operations;
    // The second flag tells the page that the device's name is changing; setRenaming(false) lowers
    // both, since device defaults to false.
    setRenaming(true, true);
    try {
        const bool renamed = co_await operations.renameDevice(name);
        if (!self)
            co_return;
        setRenaming(false);
        if (renamed) {
            showOwnName(name);
            notify(L10n::instance().texts()->deviceRenameSuccess(), AppTheme::successGreen());
        } else {
            notify(L10n::instance().texts()->deviceRenameFailed(), AppTheme::errorRed());
        }
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        setRenaming(false);
        notify(L10n::instance().texts()->error() + QStringLiteral(": ") + failureText(failure), AppTheme::errorRed());
    }
}

// The backend took the name: this device's card shows it at once, without
// reloading the members.
void GroupManagementState::showOwnName(const QString &name)
{
    if (!m_members)
        return;
    for (QJsonValueRef value : *m_members) {
        // toObject() gives a copy, so the changed object has to be assigned back through the
        // reference to reach m_members.
        QJsonObject member = value.toObject();
        if (!isMe(member))
            continue;
        member.insert(kName, name);
        value = member;
    }
    emit contentChanged();
}

void GroupManagementState::setLoading(bool loading)
{
    // The signal goes out even when the flag keeps its value; _loadGroupDetails relies on it to
    // publish the records it stored just before.
    m_loading = loading;
    emit contentChanged();
}

void GroupManagementState::setRenaming(bool renaming, bool device)
{
    // Both flags are set before the one signal, so the page cannot see a running rename with the
    // wrong kind.
    m_renaming = renaming;
    m_renamingDevice = device;
    emit renamingChanged();
}

void GroupManagementState::notify(const QString &text, const QColor &color)
{
    if (m_notices)
        m_notices->show(text, color);
}
