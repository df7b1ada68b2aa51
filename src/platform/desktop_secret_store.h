#pragma once

#include "platform/secret_service_client.h"
#include "platform/secret_store.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QString>

#include <optional>

// The interface through which QtKeychain keeps secrets on this desktop: the
// Secret Service, or KWallet's own interface of KDE 4 or Plasma 5.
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

// The desktop's secret store on the session bus: the Secret Service through
// a client of its own, or KWallet's own interface through QtKeychain, as
// QtKeychain would choose (so a token written by earlier versions, through
// QtKeychain everywhere, is found where it was written). It never falls back
// to a file of its own: where no store answers, the caller decides what to
// do. The application has one (SecretStore::desktop()); a test builds its own
// on its own bus, but QtKeychain keeps one choice of interface per process.
// lifetime: held by the caller
class DesktopSecretStore : public SecretStore
{
public:
    explicit DesktopSecretStore(QDBusConnection bus = QDBusConnection::sessionBus(),
        DesktopSessionVariables session = DesktopSessionVariables::fromEnvironment());

    QCoro::Task<Read> read(QString key) override;
    QCoro::Task<Read> readWithoutPrompt(QString key) override;
    QCoro::Task<Outcome> write(QString key, QString secret) override;
    QCoro::Task<Outcome> remove(QString key) override;

private:
    enum class WalletQuestion { Read, Write, Remove };
    struct WalletAnswer
    {
        int error = 0; // a QKeychain::Error
        QString text; // a read's secret
    };

    QCoro::Task<SecretStoreInterface> storeInterface();
    QCoro::Task<Read> readFromOpenWallet(QString key, SecretStoreInterface wallet);
    static QCoro::Task<WalletAnswer> askWallet(WalletQuestion question, QString key, QString secret = {});

    QDBusConnection m_bus;
    DesktopSessionVariables m_session;
    SecretServiceClient m_secretService;
    std::optional<SecretStoreInterface> m_interface;
};
