#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

// An asynchronous broadcast stream. A published item reaches every listener
// that was subscribed at the moment of publishing, in a later turn of the event
// loop, in publishing order; an item published with no listener is lost.
// A listener cancelled before delivery receives nothing more.
template<typename T> class BroadcastStream
{
    struct Listener
    {
        std::function<void(const T &)> callback;
        QPointer<QObject> context;
        bool active = true;
    };

public:
    // Cancels its listener when destroyed or when cancel() is called.
    class Subscription
    {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept
            : m_listener(std::move(other.m_listener))
        { }
        Subscription &operator=(Subscription &&other) noexcept
        {
            if (this != &other) {
                cancel();
                m_listener = std::move(other.m_listener);
            }
            return *this;
        }
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        ~Subscription() { cancel(); }

        void cancel()
        {
            if (auto listener = m_listener.lock())
                listener->active = false;
            m_listener.reset();
        }
        bool isActive() const
        {
            auto listener = m_listener.lock();
            return listener && listener->active;
        }

    private:
        friend class BroadcastStream;
        explicit Subscription(std::weak_ptr<Listener> listener)
            : m_listener(std::move(listener))
        { }
        std::weak_ptr<Listener> m_listener;
    };

    BroadcastStream() = default;
    BroadcastStream(const BroadcastStream &) = delete;
    BroadcastStream &operator=(const BroadcastStream &) = delete;
    ~BroadcastStream() { close(); }

    // The callback runs in the thread of context, and never after context is gone.
    [[nodiscard]] Subscription listen(QObject *context, std::function<void(const T &)> callback)
    {
        if (m_closed)
            return {};
        auto listener = std::make_shared<Listener>(Listener { std::move(callback), context, true });
        m_listeners.push_back(listener);
        return Subscription(listener);
    }

    void publish(const T &item)
    {
        if (m_closed)
            return;
        std::erase_if(m_listeners, [](const auto &listener) { return !listener->active || !listener->context; });
        if (m_listeners.empty())
            return;
        auto shared = std::make_shared<const T>(item);
        for (const auto &listener : m_listeners) {
            QMetaObject::invokeMethod(
                listener->context.data(),
                [listener, shared] {
                    if (listener->active)
                        listener->callback(*shared);
                },
                Qt::QueuedConnection);
        }
    }

    // Ends the stream: current listeners receive nothing more, later ones are refused.
    void close()
    {
        m_closed = true;
        for (const auto &listener : m_listeners)
            listener->active = false;
        m_listeners.clear();
    }

    bool isClosed() const { return m_closed; }
    bool hasListeners() const
    {
        return std::any_of(m_listeners.begin(), m_listeners.end(),
            [](const auto &listener) { return listener->active && listener->context; });
    }

private:
    std::vector<std::shared_ptr<Listener>> m_listeners;
    bool m_closed = false;
};
