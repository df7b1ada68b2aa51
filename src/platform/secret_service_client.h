#pragma once

#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QString>

// The Secret Service (org.freedesktop.secrets: GNOME Keyring, KeePassXC,
// KWallet's Secret Service API) spoken directly over QtDBus, with the items
// QtKeychain makes there: label "palimo", attributes "user" (the key),
// "server" ("palimo") and "type" ("plaintext") under the schema
// "org.qt.keychain", in the collection the "default" alias names.
//
// It keeps nothing between two questions: each one reaches the daemon that
// owns the name when it is asked, opens a session of its own and closes it
// at its end, so a daemon that restarts or takes the name over is met as it
// is. A question waiting on a prompt ends once the daemon that showed it
// leaves the bus; one waiting on a daemon that keeps it unanswered ends when
// the daemon leaves too.
//
// Secrets travel in a "plain" session: the session bus reaches only this
// user's processes, which could ask the store for the secret themselves.
// lifetime: held by the caller
class SecretServiceClient
{
public:
    explicit SecretServiceClient(QDBusConnection bus);

    // A locked item is unlocked through the store's prompt first.
    QCoro::Task<SecretStore::Read> read(QString key) const;
    // A locked collection or item is Locked. A locked collection is not
    // searched at all: KeePassXC answers a search of its locked database
    // with its unlock dialog.
    QCoro::Task<SecretStore::Read> readWithoutPrompt(QString key) const;
    // Replaces the item under the key, in the default collection; that
    // collection is unlocked first, or made, under the label, where there is
    // none (the store's prompt asks for the new collection's password).
    QCoro::Task<SecretStore::Outcome> write(QString key, QString secret, QString newCollectionLabel) const;
    // Done once no item is left under the key (also when there was none).
    QCoro::Task<SecretStore::Outcome> remove(QString key) const;

private:
    QDBusConnection m_bus;
};
