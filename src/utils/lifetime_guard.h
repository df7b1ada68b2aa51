#pragma once

#include <QObject>
#include <QPointer>

#include <type_traits>

// What a coroutine of an object that can end before the application holds
// across its waits (the lifetime rule of the README's layout section). Made
// from `this`, or from the owner whose end ends the object, before the first
// co_await; after each wait it answers whether that object still lives, and
// the coroutine touches the object only then. An object's own "still wanted"
// check (a disposed flag) comes on top of it, never instead.
//     const LifetimeGuard self(this);
//     const Reply reply = co_await m_service.fetch();
//     if (!self)
//         co_return;
template<typename T> class LifetimeGuard
{
    static_assert(std::is_base_of_v<QObject, std::remove_const_t<T>>, "only a QObject tells that it ended");

public:
    explicit LifetimeGuard(T *object)
        : m_object(object)
    { }

    explicit operator bool() const { return !m_object.isNull(); }
    // The object, or null once it has ended.
    T *operator->() const { return m_object.data(); }

private:
    QPointer<T> m_object;
};
