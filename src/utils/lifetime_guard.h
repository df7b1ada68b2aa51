#pragma once

#include <QObject>
#include <QPointer>

#include <type_traits>

// What a coroutine of an object that can end before the application holds
// across its waits (the lifetime rule of the README's layout section). Made
// from `this` before the first co_await; after each wait it answers whether
// the object has ended, and the coroutine touches the object only while it
// has not. An object's own "still wanted" check (a disposed flag) comes on
// top of it, never instead.
//     const LifetimeGuard self(this);
//     const Reply reply = co_await m_service.fetch();
//     if (!self)
//         co_return;
//
// The object has ended once its QObject destructor runs: QPointer is cleared
// in ~QObject, after the destructor bodies of the classes derived from
// QObject and the destruction of their members. While those run the guard
// still answers that the object lives, so a destructor that lets one of its
// coroutines resume at once (by ending what it waits for) tells it through
// its own check, set first (as ConversationEngine's destructor disposes it).
// A guard made from another object, such as an owner, says nothing of this
// one: the owner's members end before the owner's QObject does.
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
