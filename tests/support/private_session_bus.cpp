/*
 * Runs a dbus-daemon for as long as the object lives and keeps the address it prints. The
 * constructor blocks until that address arrives, and each early return leaves it empty, which is
 * how callers learn of a failure.
 */
#include "support/private_session_bus.h"

#include <QFile>
#include <QProcessEnvironment>

namespace {
// A session bus that lets everyone talk to everyone, as the standard one
// does, and lists no service directories.
constexpr char kWithoutActivation[]
    = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
constexpr int kStartWait = 10000;
} // namespace

PrivateSessionBus::PrivateSessionBus(Activation activation)
{
    // Without forking, the daemon stays the very process m_daemon started, so the destructor's
    // kill reaches it. Descriptor 1 is its standard output, where the address is read below.
    QStringList arguments { QStringLiteral("--nofork"), QStringLiteral("--print-address=1") };
    if (activation == Activation::Standard) {
        arguments.prepend(QStringLiteral("--session"));
    } else {
        QFile config(m_config.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly) || config.write(kWithoutActivation) < 0)
            return;
        // Closing flushes the buffered text to disk before the daemon reads the file.
        config.close();
        arguments.prepend(QStringLiteral("--config-file=") + config.fileName());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Services the bus activates inherit the daemon's environment, so they do not find the
    // desktop's display through these variables.
    for (const char *display : { "DISPLAY", "WAYLAND_DISPLAY" })
        env.remove(QString::fromLatin1(display));
    m_daemon.setProcessEnvironment(env);
    m_daemon.start(QStringLiteral("dbus-daemon"), arguments);
    if (!m_daemon.waitForStarted(kStartWait))
        return;
    // Output can come in pieces, so this waits for a whole line. The loop also ends when the
    // daemon exits or sends nothing for 10 seconds; if nothing was read, the address is empty.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(kStartWait)) { }
    m_address = m_daemon.readLine().trimmed();
}

PrivateSessionBus::~PrivateSessionBus()
{
    m_daemon.kill();
    m_daemon.waitForFinished(kStartWait);
}

void PrivateSessionBus::becomeSessionBusOnNoDesktop() const
{
    // This changes the whole process's environment and is not undone: processes started later
    // inherit it, but a session bus connection already open stays on its old bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    for (const char *name : { "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
             "KDE_SESSION_VERSION" })
        qunsetenv(name);
}
