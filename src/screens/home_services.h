#pragma once

#include "utils/clock.h"

#include <QUrl>

class LocalStorageService;
class PreferencesStore;
class StatusRefreshManager;
class SystemShareService;
class WebSocketManager;
class WebSocketService;

// What the home window and its message pane work with besides the session and
// the groups: the real-time channel, the status refresher, the intake of
// shared content, the API base and preferences on which they make their own
// message clients, and the local store. The application gives its single instances; tests give
// their own.
struct HomeServices
{
    WebSocketService *webSocketService = nullptr;
    WebSocketManager *webSocketManager = nullptr;
    StatusRefreshManager *statusRefresher = nullptr;
    SystemShareService *shareService = nullptr;
    QUrl apiBase;
    PreferencesStore *preferences = nullptr;
    Clock clock = systemClock();
    // Where what the window sends is recorded in the group's conversation,
    // and the server root its file addresses are completed below.
    LocalStorageService *storage = nullptr;
    QUrl serverRoot {};

    bool complete() const
    {
        return webSocketService && webSocketManager && statusRefresher && shareService && preferences
            && apiBase.isValid();
    }
};
