#pragma once

#include "providers/session_state.h"

#include <QCoroSignal>
#include <QJsonArray>
#include <QStringList>

#include <stdexcept>

#include <utility>

// A session that tests set by hand. Every setter notifies, as the session
// holder does after each change.
class FakeSession final : public SessionState
{
    Q_OBJECT

public:
    bool loading = false;
    bool loggedIn = false;
    QVariantMap device;
    QVariantMap profile;
    QVariantList groupList;
    QString pendingFailure;
    int registerCalls = 0;
    // The answers of the group calls, and what was asked of them. A leave
    // loads while it runs, as the session holder does.
    QJsonArray groupDevices;
    QStringList devicesAskedFor;
    bool leaveResult = false;
    QStringList leftGroups;
    int profileRefreshes = 0;
    // What logout() does: answer with logoutResult, or fail with logoutError
    // when it is set; while holdLogout is set it waits for releaseLogout().
    // With endSessionOnLogout it also ends the session without notifying, so
    // that the router moves only when a caller navigates.
    bool logoutResult = true;
    bool endSessionOnLogout = false;
    QString logoutError;
    bool holdLogout = false;
    int logoutCalls = 0;

    bool isLoading() const override { return loading; }
    bool isLoggedIn() const override { return loggedIn; }
    QVariantMap deviceInfo() const override { return device; }
    QVariantMap profileDevice() const override { return profile; }
    QVariantList groups() const override { return groupList; }

    void registerDevice() override { ++registerCalls; }
    QString takeRegistrationFailure() override { return std::exchange(pendingFailure, QString()); }
    QCoro::Task<> refreshProfile() override
    {
        ++profileRefreshes;
        emit changed();
        co_return;
    }
    QCoro::Task<bool> leaveGroup(QString groupId) override
    {
        leftGroups.append(groupId);
        setState(true, loggedIn);
        setState(false, loggedIn);
        co_return leaveResult;
    }
    QCoro::Task<QJsonArray> getGroupDevices(QString groupId) override
    {
        devicesAskedFor.append(groupId);
        co_return groupDevices;
    }
    QCoro::Task<bool> logout() override
    {
        ++logoutCalls;
        if (holdLogout)
            co_await qCoro(this, &FakeSession::logoutReleased);
        if (endSessionOnLogout)
            loggedIn = false;
        if (!logoutError.isEmpty())
            throw std::runtime_error(logoutError.toStdString());
        co_return logoutResult;
    }
    void releaseLogout() { emit logoutReleased(); }

    void setState(bool isLoading, bool isLoggedIn)
    {
        loading = isLoading;
        loggedIn = isLoggedIn;
        emit changed();
    }
    void setGroups(QVariantList groups)
    {
        groupList = std::move(groups);
        emit changed();
    }
    void notify() { emit changed(); }

signals:
    void logoutReleased();
};
