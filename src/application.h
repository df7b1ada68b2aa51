#pragma once

#include "platform/launch_request.h"
#include "providers/auth_provider.h"
#include "providers/group_provider.h"
#include "router/my_app.h"
#include "startup_sequence.h"

// The running application: the session holder, the group holder, the root
// with its window and the background start-up, assembled as main and the
// first-frame benchmark use them. The session starts loading and connecting as
// it is built; the groups load when the home window first asks for them.
class Application
{
public:
    Application();
    ~Application();

    // Builds the window; the background sequences start at its first frame.
    // False when the window cannot be built.
    bool start();
    MyApp &root() { return m_root; }
    GroupProvider &groups() { return m_groups; }

    // What a later launch handed to this instance: its window comes forward,
    // its files become shared content and its links arrive as app links.
    void takeForwardedLaunch(const LaunchRequest &request);

private:
    AuthProvider m_session;
    GroupProvider m_groups;
    MyApp m_root;
    StartupSequence m_startup;
};
