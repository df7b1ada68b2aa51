#pragma once

// The real window with the real conversation screen over a device's stored
// conversation, as the conversation benchmarks open it.

#include "conversation/download_service.h"
#include "conversation/download_settler.h"
#include "offline_device.h"
#include "screens/chat_screen_state.h"
#include "support/app_under_test.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "widgets/notice_center.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

class ConversationWindow
{
public:
    explicit ConversationWindow(OfflineDevice::Device &device)
        : m_device(device)
    {
        ChatScreenState::setWindowServices([this] {
            return ChatScreenServices { m_device.engineServices(m_storage), m_downloads, m_settler };
        });
    }
    ~ConversationWindow()
    {
        m_screen.reset();
        ChatScreenState::setWindowServices({});
    }

    // Shows the window and puts the conversation screen over it, filling it;
    // the screen starts loading the conversation at once.
    bool open(QSize size = QSize(1100, 720))
    {
        if (!m_shell.load())
            return false;
        window()->resize(size);
        m_screen.reset(PageHarness::createItem(*m_shell.app, QStringLiteral("screens/ChatScreen.qml"),
            { { "width", size.width() }, { "height", size.height() },
                { "notices", QVariant::fromValue(m_shell.app->notices()) },
                { "conversation",
                    QVariantMap { { "id", OfflineDevice::kConversation }, { "type", "group" },
                        { "groupData", QVariantMap { { "id", OfflineDevice::kGroup } } } } } }));
        return m_screen != nullptr;
    }

    QQuickWindow *window() const { return m_shell.window(); }
    QQuickItem *list() const { return QuickItems::findItem(window(), QStringLiteral("messageList")); }
    ChatScreenState *state() const
    {
        return m_screen ? m_screen->property("screenState").value<ChatScreenState *>() : nullptr;
    }
    // True once the screen's engine has the conversation's document.
    bool documentLoaded() const
    {
        ChatScreenState *screenState = state();
        return screenState && screenState->engine() && screenState->engine()->document();
    }

private:
    OfflineDevice::Device &m_device;
    LocalStorageService m_storage { m_device.paths(), m_device.preferences };
    DownloadService m_downloads { [] { return QUrl("http://127.0.0.1:9"); }, [] { return std::optional<QString>(); },
        m_storage.fileCache() };
    DownloadSettler m_settler { m_downloads, m_storage };
    AppUnderTest m_shell;
    std::unique_ptr<QQuickItem> m_screen;
};
