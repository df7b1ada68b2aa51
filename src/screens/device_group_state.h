#pragma once

#include "providers/session_state.h"
#include "widgets/notice_center.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// The device list of one group as the session knows it: the group from the
// session's groups, its devices loaded from the backend, refresh, leaving the
// group, and the remove action that is not offered yet.
class DeviceGroupState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionState *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY groupChanged)
    Q_PROPERTY(bool groupFound READ groupFound NOTIFY groupChanged)
    Q_PROPERTY(QString title READ title NOTIFY groupChanged)
    Q_PROPERTY(QString groupName READ groupName NOTIFY groupChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)

public:
    explicit DeviceGroupState(QObject *parent = nullptr);

    SessionState *session() const { return m_session; }
    void setSession(SessionState *session);
    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);
    QString groupId() const { return m_groupId; }
    void setGroupId(const QString &groupId);

    bool groupFound() const { return !group().isEmpty(); }
    // The name of the group, or deviceGroup when there is no group or name.
    QString title() const;
    // The summary card's name, or unnamedGroup.
    QString groupName() const;
    bool loading() const { return m_loading; }
    // One map per loaded device, in list order, with what its card shows:
    // name, bold (this device), isCurrentDevice, isOwner, subtitle, icon and
    // removable.
    QVariantList devices() const;
    int deviceCount() const { return int(m_devices ? m_devices->size() : 0); }

    // The icon of a device "type", compared in lower case.
    static QString deviceIcon(const QJsonValue &type);
    // A device card from a device record.
    static QVariantMap deviceCard(const QJsonObject &device);

    Q_INVOKABLE void loadDevices();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void leaveGroup();
    // The remove dialog's question for the device at the index.
    Q_INVOKABLE QString removeQuestion(int index) const;
    // The remove dialog's Confirm: removing is not offered yet.
    Q_INVOKABLE void confirmRemoveDevice();

    QCoro::Task<> _loadDevices();
    QCoro::Task<> _refreshGroup();
    QCoro::Task<> _leaveGroup();

signals:
    void sessionChanged();
    void noticesChanged();
    void groupChanged();
    void devicesChanged();
    // The page closes itself.
    void closeRequested();

private:
    QVariantMap group() const;
    void notify(const QString &text);

    QPointer<SessionState> m_session;
    QPointer<NoticeCenter> m_notices;
    QString m_groupId;
    bool m_loading = false;
    std::optional<QJsonArray> m_devices;
};
