#pragma once

#include "providers/session_state.h"

// TEMPORARY: stands in for the session holder until AuthProvider exists, so
// that the window, the router and the login page run end to end. It never
// loads, has no session and registers nothing. createAppSession() is the only
// place that builds it; replace it there and delete this class.
class InterimSession final : public SessionState
{
    Q_OBJECT

public:
    using SessionState::SessionState;

    bool isLoading() const override { return false; }
    bool isLoggedIn() const override { return false; }
    QVariantMap deviceInfo() const override { return {}; }
    QVariantMap profileDevice() const override { return {}; }
    QVariantList groups() const override { return {}; }

    // Only notifies, so that the login page takes its button back.
    void registerDevice() override { emit changed(); }
    QString takeRegistrationFailure() override { return {}; }
};
