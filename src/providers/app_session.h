#pragma once

#include "providers/session_state.h"

#include <memory>

// The session holder of the application, built once by main before the root.
std::unique_ptr<SessionState> createAppSession();
