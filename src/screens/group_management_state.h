#pragma once

#include "providers/group_provider.h"
#include "screens/group_operations.h"
#include "widgets/notice_center.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The group management page: the page's own copy of the group it was opened
// with, the group's details and members loaded one after the other, and the
// group actions (rename the group or this device, remove a device, leave or
// dissolve the group) with their notices. The page closes after leaving or
// dissolving, reloads after a removal and stays after a rename, showing the
// new name at once.
class GroupManagementState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    // The application's group holder, whose operations the page runs.
    Q_PROPERTY(GroupProvider *groups READ groups WRITE setGroups NOTIFY groupsChanged)
    Q_PROPERTY(QVariantMap group READ group WRITE setGroup NOTIFY groupChanged)
    Q_PROPERTY(QString title READ title NOTIFY groupChanged)
    Q_PROPERTY(QString groupName READ groupName NOTIFY contentChanged)
    Q_PROPERTY(QString groupDescription READ groupDescription NOTIFY contentChanged)
    Q_PROPERTY(QString createdOn READ createdOn NOTIFY groupChanged)
    Q_PROPERTY(QString currentName READ currentName NOTIFY groupChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY contentChanged)
    Q_PROPERTY(bool renaming READ renaming NOTIFY renamingChanged)
    Q_PROPERTY(bool renamingDevice READ renamingDevice NOTIFY renamingChanged)
    Q_PROPERTY(QVariantList members READ members NOTIFY contentChanged)
    Q_PROPERTY(QString membersTitle READ membersTitle NOTIFY contentChanged)

public:
    explicit GroupManagementState(QObject *parent = nullptr);

    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);
    GroupProvider *groups() const { return m_groups; }
    void setGroups(GroupProvider *groups);
    void setGroupOperations(GroupOperations operations) { m_operations = std::move(operations); }

    QVariantMap group() const { return m_currentGroupData.toVariantMap(); }
    // The group the page was opened with; the page keeps its own copy.
    void setGroup(const QVariantMap &group);
    QString groupId() const;

    // The app bar: the copy's name, or groupManagement.
    QString title() const;
    // The information card reads the loaded details, else the copy.
    QString groupName() const;
    QString groupDescription() const;
    QString createdOn() const;
    // The name the rename dialog starts with.
    QString currentName() const;
    bool loading() const { return m_loading; }
    // The progress dialog of a rename is shown.
    bool renaming() const { return m_renaming; }
    // The rename that runs is this device's, not the group's.
    bool renamingDevice() const { return m_renamingDevice; }
    // One map per member, in list order, with what its card shows: name,
    // isMe, online, emoji, details, connected.
    QVariantList members() const;
    QString membersTitle() const;
    const std::optional<QJsonArray> &memberRecords() const { return m_members; }
    const std::optional<QJsonObject> &groupDetails() const { return m_groupDetails; }

    // The emoji of a member "type", compared in lower case.
    static QString deviceEmoji(const QJsonValue &type);

    // The option rows of the member at the index, in order: "renameDevice"
    // and "dissolve" or "leave" for this device, "remove" for another one.
    Q_INVOKABLE QStringList memberOptions(int index) const;
    Q_INVOKABLE QString memberName(int index) const;
    Q_INVOKABLE QString removeQuestion(int index) const;

    Q_INVOKABLE void load();
    Q_INVOKABLE void removeDevice(int index);
    Q_INVOKABLE void leaveGroup();
    Q_INVOKABLE void dissolveGroup();
    // The rename dialogs' OK: false when the name is blank, so the dialog
    // stays open (with a notice); true when the rename has started.
    Q_INVOKABLE bool renameGroup(const QString &name);
    Q_INVOKABLE bool renameDevice(const QString &name);

    QCoro::Task<> _loadGroupDetails();

signals:
    void noticesChanged();
    void groupsChanged();
    void groupChanged();
    void contentChanged();
    void renamingChanged();
    // The page closes itself.
    void closeRequested();

private:
    enum class Leaving { Leave, Dissolve };

    QCoro::Task<> _performRemoveDevice(QJsonObject member);
    QCoro::Task<> _performLeave(Leaving kind);
    QCoro::Task<> _performRenameGroup(QString name);
    QCoro::Task<> _performRenameDevice(QString name);
    QJsonObject cardGroup() const;
    QJsonObject memberAt(int index) const;
    void showOwnName(const QString &name);
    void setLoading(bool loading);
    void setRenaming(bool renaming, bool device = false);
    void notify(const QString &text, const QColor &color = QColor());

    QPointer<NoticeCenter> m_notices;
    QPointer<GroupProvider> m_groups;
    GroupOperations m_operations;
    QJsonObject m_currentGroupData;
    std::optional<QJsonObject> m_groupDetails;
    std::optional<QJsonArray> m_members;
    bool m_loading = true;
    bool m_renaming = false;
    bool m_renamingDevice = false;
};
