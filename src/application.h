#pragma once

#include "providers/auth_provider.h"
#include "router/my_app.h"
#include "startup_sequence.h"

// The running application: the session holder, the root with its window and
// the background start-up, assembled as main and the first-frame benchmark use
// them. The session starts loading and connecting as it is built.
class Application
{
public:
    Application();

    // Builds the window; the background sequences start at its first frame.
    // False when the window cannot be built.
    bool start();
    MyApp &root() { return m_root; }

private:
    AuthProvider m_session;
    MyApp m_root;
    StartupSequence m_startup;
};
