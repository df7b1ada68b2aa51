#pragma once

#include <QJsonArray>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

// What the pages and the router read of this device's session. AuthProvider
// is the application's holder; tests give the router and the pages their own.
// changed() follows every change, as the holder notifies its listeners.
class SessionState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session comes from the application")

    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY changed)
    Q_PROPERTY(QVariantMap deviceInfo READ deviceInfo NOTIFY changed)
    Q_PROPERTY(QVariantMap profileDevice READ profileDevice NOTIFY changed)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)

public:
    using QObject::QObject;

    virtual bool isLoading() const = 0;
    virtual bool isLoggedIn() const = 0;
    // Empty maps and lists stand for "none".
    virtual QVariantMap deviceInfo() const = 0;
    virtual QVariantMap profileDevice() const = 0;
    virtual QVariantList groups() const = 0;

    // Registers this device; the outcome shows in the properties.
    Q_INVOKABLE virtual void registerDevice() = 0;
    // The reason the last registration failed or was refused, in the current
    // table's language, handed out once so the login page shows it once;
    // empty when there is none.
    Q_INVOKABLE virtual QString takeRegistrationFailure() = 0;
    // Ends this device's session: true when the log-out ran to its end, false
    // when a step failed after which the local session was still cleared.
    virtual QCoro::Task<bool> logout() = 0;

    // Reloads this device's profile and its groups; failures are only logged.
    virtual QCoro::Task<> refreshProfile() = 0;
    // Leaves the group: true when the backend accepted it and the profile was
    // reloaded, false on every failure. The session loads meanwhile.
    virtual QCoro::Task<bool> leaveGroup(QString groupId) = 0;
    // The devices of a group as the backend lists them; empty when the
    // backend refuses or the request fails.
    virtual QCoro::Task<QJsonArray> getGroupDevices(QString groupId) = 0;

signals:
    void changed();
};
