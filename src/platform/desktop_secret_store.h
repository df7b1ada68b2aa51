#pragma once

#include "platform/secret_store.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QString>

#include <optional>

namespace QKeychain {
class Job;
}

// The interface through which QtKeychain keeps secrets on this desktop: the
// Secret Service (through libsecret), or KWallet's own interface of KDE 4 or
// Plasma 5.
enum class SecretStoreInterface { SecretService, KWallet4, KWallet5 };

// The session's variables from which QtKeychain tells the desktop.
struct DesktopSessionVariables
{
    QByteArray currentDesktop; // XDG_CURRENT_DESKTOP
    QByteArray desktopSession; // DESKTOP_SESSION
    QByteArray gnomeSessionId; // GNOME_DESKTOP_SESSION_ID
    QByteArray kdeFullSession; // KDE_FULL_SESSION
    QByteArray kdeSessionVersion; // KDE_SESSION_VERSION

    static DesktopSessionVariables fromEnvironment();
};

// The interface QtKeychain (0.13) picks, as it picks it: KWallet's on a KDE 4
// session; on a Plasma 5 session KWallet's when kwalletd5 answers, else the
// Secret Service; the Secret Service on any other desktop.
SecretStoreInterface secretStoreInterfaceFor(const DesktopSessionVariables &session, bool kwallet5Answers);
// Whether the choice asks kwalletd5 at all: on a Plasma 5 session.
bool interfaceChoiceAsksKWallet5(const DesktopSessionVariables &session);

// The desktop's secret store through QtKeychain, on the session bus. It never
// falls back to a file of its own: where no store answers, the caller decides
// what to do. The application has one (SecretStore::desktop()); a test builds
// its own on its own bus, but QtKeychain and libsecret keep one choice of
// interface and one connection to the Secret Service per process.
//
// Its QtKeychain jobs run one at a time, and libsecret's connection to the
// Secret Service (its session) is dropped between two of them once the daemon
// behind the Secret Service's name has changed, so the next question reaches
// the new daemon; a question that failed since the daemon changed under it is
// asked once more.
// lifetime: held by the caller
class DesktopSecretStore : public SecretStore
{
public:
    explicit DesktopSecretStore(QDBusConnection bus = QDBusConnection::sessionBus(),
        DesktopSessionVariables session = DesktopSessionVariables::fromEnvironment());
    ~DesktopSecretStore() override;
    DesktopSecretStore(const DesktopSecretStore &) = delete;
    DesktopSecretStore &operator=(const DesktopSecretStore &) = delete;

    QCoro::Task<Read> read(QString key) override;
    QCoro::Task<Read> readWithoutPrompt(QString key) override;
    QCoro::Task<Outcome> write(QString key, QString secret) override;
    QCoro::Task<Outcome> remove(QString key) override;

private:
    // What the Secret Service holds under a key of this application.
    enum class Held { Nothing, Unlocked, Locked, Unknown };
    struct JobResult
    {
        int error = 0; // a QKeychain::Error
        QString text; // a read's secret
    };

    QCoro::Task<SecretStoreInterface> storeInterface();
    QCoro::Task<Held> heldUnder(QString key);
    QCoro::Task<bool> defaultCollectionLocked();
    QCoro::Task<Read> readFromOpenWallet(QString key, SecretStoreInterface wallet);
    QCoro::Task<QString> secretServiceOwner();
    enum class JobKind { Read, Write, Remove };
    static QKeychain::Job *makeJob(JobKind kind, const QString &secret);
    QCoro::Task<JobResult> run(JobKind kind, QString key, QString secret = {});

    QDBusConnection m_bus;
    DesktopSessionVariables m_session;
    std::optional<SecretStoreInterface> m_interface;
    QDBusServiceWatcher m_secretServiceWatcher;
    // Set when the Secret Service's daemon has changed since libsecret connected to it.
    bool m_secretServiceReplaced = false;
    // The daemon libsecret's connection was made with; empty while none answered.
    QString m_connectedOwner;
    QPointer<QKeychain::Job> m_runningJob;
};
