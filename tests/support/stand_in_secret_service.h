#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// A Secret Service on the bus at `address`, in this process on a connection
// of its own, that speaks as much of the Secret Service API as Palimo and
// QtKeychain use (a "plain" session, searches, secrets, items made and
// replaced, removal, unlock prompts, the "default" alias, properties), and
// behaves as the stores on the desktops do: as GNOME Keyring locked (the item
// listed as locked, its unlock prompt dismissed, since no one is there to
// answer it, or its prompt answered, or left open), as KeePassXC locked, after a dismissed unlock or closed (no
// item listed at all), or as a store that reports a write done and keeps the
// old value. It restarts as a daemon does (a new owner of the name, which
// answers the old one's sessions with NoSession) and goes away and comes
// back; it can hold its answers, so a test can take it away mid-question.
class StandInSecretService
{
public:
    enum class Behaviour {
        Open,
        LockedListed, // GNOME Keyring's locked collection
        LockedUnlisted, // KeePassXC's locked database
        UnlistedOnceDismissed, // listed as locked until an unlock prompt is dismissed, then nothing
        Closed, // KeePassXC with no database open: no collection
        KeepsOldValue, // a replacing write is reported done, the old secret stays
    };

    explicit StandInSecretService(QByteArray address);
    ~StandInSecretService();
    StandInSecretService(const StandInSecretService &) = delete;
    StandInSecretService &operator=(const StandInSecretService &) = delete;

    // Takes the name on a new connection; false when it could not.
    bool start();
    // Leaves the bus: the name has no owner, and held questions get the
    // bus's error.
    void goAway();
    // A new daemon with the same items: the sessions of the old are gone.
    bool restart();

    void setBehaviour(Behaviour behaviour);
    // Whether it leaves every question unanswered until it goes away.
    enum class Holding { Nothing, Questions };
    void setHolding(Holding holding);
    // The questions it has left unanswered.
    int heldQuestions() const;
    // How the person answers its prompts: no one is there to answer, so
    // they end dismissed; or they unlock the store; or they stay open until
    // the daemon goes away.
    enum class PromptAnswer { Dismissed, Accepted, Unanswered };
    void setPromptAnswer(PromptAnswer answer);
    // Answers the method (a member such as "SearchItems") with values of
    // the wrong types, or, for "Completed", its prompts with a result of
    // the wrong type; empty for none.
    void setGarbled(const QString &member);
    // How many prompts it has shown.
    int promptsShown() const;
    // The label it was last asked to make a collection under; a closed
    // store makes the default one through its prompt.
    QString newCollectionLabel() const;
    // How many questions it answered with NoSession.
    int noSessionAnswers() const;

    // The application's item under `key` (server "palimo", user `key`).
    void storeSecret(const QString &key, const QByteArray &secret);
    QByteArray secretOf(const QString &key) const;
    void clear();

private:
    class Daemon;
    QByteArray m_address;
    std::unique_ptr<Daemon> m_daemon;
    QString m_connectionName;
    int m_generation = 0;
};
