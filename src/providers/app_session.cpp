#include "providers/app_session.h"

#include "providers/interim_session.h"

std::unique_ptr<SessionState> createAppSession()
{
    // TEMPORARY until AuthProvider exists; see InterimSession.
    return std::make_unique<InterimSession>();
}
