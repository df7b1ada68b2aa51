#pragma once

#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <utility>

#include <QCoroSignal>

// What the silent operations of a FakeSecretStore wait on: opened once, so
// each waiter hears a single signal.
class FakeStoreGate : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void opened();
};

// A secret store in memory that answers as its mode says: at once, refused
// (as a desktop without one does), locked (an item it holds is not given out
// or removed), or silent until release() (or its end). A released operation
// answers by the mode at that moment, in the order the operations were asked.
// Beside the mode, two ways of stores that answer wrongly: one that lists
// nothing (every item it holds is Missing to a read), and one that reports a
// write done and keeps what it held.
class FakeSecretStore : public QObject, public SecretStore
{
    Q_OBJECT

public:
    enum class Mode { Answers, Refuses, Locked, Silent };
    Mode mode = Mode::Answers;
    bool listsNothing = false;
    bool keepsOldOnWrite = false;
    QHash<QString, QString> secrets;
    // Every operation as it was asked: "read", "quiet read", "write" or "remove".
    QStringList asked;
    int waiting = 0;

    // Silent operations end with it; the signal reaches their waits queued to
    // the gates, so it is delivered before they go.
    ~FakeSecretStore() override
    {
        mode = Mode::Refuses;
        release();
        for (FakeStoreGate *gate : findChildren<FakeStoreGate *>())
            QCoreApplication::sendPostedEvents(gate);
    }
    // The silent operations answer now, by the mode set before; later ones wait for the next release().
    void release()
    {
        FakeStoreGate *opened = std::exchange(m_gate, new FakeStoreGate(this));
        emit opened->opened();
        opened->deleteLater();
    }

    QCoro::Task<Read> read(QString key) override
    {
        asked.append(QStringLiteral("read"));
        co_return co_await answerRead(key);
    }
    // Answered as read() is: this store has no prompt to raise.
    QCoro::Task<Read> readWithoutPrompt(QString key) override
    {
        asked.append(QStringLiteral("quiet read"));
        co_return co_await answerRead(key);
    }
    QCoro::Task<Outcome> write(QString key, QString secret) override
    {
        asked.append(QStringLiteral("write"));
        if (const auto refused = co_await unanswered(true))
            co_return *refused;
        if (!keepsOldOnWrite)
            secrets.insert(key, secret);
        co_return Outcome::Done;
    }
    QCoro::Task<Outcome> remove(QString key) override
    {
        asked.append(QStringLiteral("remove"));
        if (const auto refused = co_await unanswered(secrets.contains(key)))
            co_return *refused;
        co_return secrets.remove(key) ? Outcome::Done : Outcome::Missing;
    }

private:
    QCoro::Task<Read> answerRead(QString key)
    {
        if (const auto refused = co_await unanswered(secrets.contains(key)))
            co_return Read { *refused, {} };
        if (!secrets.contains(key) || listsNothing)
            co_return Read { Outcome::Missing, {} };
        co_return Read { Outcome::Done, secrets.value(key) };
    }

    // The refusal of this operation, if it gets one; a silent store first
    // waits for release(). A locked store refuses what touches a held item, and every write.
    QCoro::Task<std::optional<Outcome>> unanswered(bool lockedAway)
    {
        if (mode == Mode::Silent) {
            ++waiting;
            co_await qCoro(m_gate, &FakeStoreGate::opened);
            --waiting;
        }
        if (mode == Mode::Refuses || mode == Mode::Silent)
            co_return Outcome::NoAnswer;
        if (mode == Mode::Locked && lockedAway)
            co_return Outcome::Locked;
        co_return std::nullopt;
    }

    FakeStoreGate *m_gate = new FakeStoreGate(this);
};
