/*
 * Runs the application under the test driver and speaks its line protocol: commands go to the
 * child's standard input, answers come back on its standard output, and standard error is
 * collected in log.txt. The constructor prepares the folders, settings and environment, which
 * start() then uses, on later starts too. ask() carries every exchange; done(), value(), rows()
 * and drawn() only word the command and parse the "ok" line. Since answers carry no id, they are
 * matched to commands by order alone, one line read for one written.
 */
#include "support/driven_instance.h"

#include "support/app_process_environment.h"
#include "support/dev_backend.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QtDebug>

namespace {
// Generous: a sanitizer build on a busy machine answers slowly while it loads.
constexpr int kAnswerMs = 60000;
constexpr int kQuitMs = 30000;
} // namespace

DrivenInstance::DrivenInstance(QString name, const DevBackend &backend)
    : m_name(std::move(name))
{
    for (const char *dir : { "config/palimo", "data", "cache" })
        QDir().mkpath(m_home.filePath(QString::fromLatin1(dir)));

    // The development instance name makes it a device of its own on this machine.
    QFile settings(m_home.filePath("config/palimo/settings.json"));
    // Written here only, not in start(): a later start finds the file as the application left it.
    if (settings.open(QIODevice::WriteOnly))
        settings.write(
            QJsonDocument(QJsonObject { { "serverRoot", backend.serverRoot().toString() },
                              { "probeHosts", QJsonArray { "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1" } },
                              { "connectionProbeHosts", QJsonArray { "127.0.0.1", "127.0.0.1", "127.0.0.1" } },
                              { "developmentInstance", m_name } })
                .toJson());

    QProcessEnvironment env = appProcessEnvironment(m_home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(m_home.path());
    // A file rather than a pipe, so the child never blocks on output nobody reads. Append keeps
    // the output of earlier starts and of second launches.
    m_process.setStandardErrorFile(m_home.filePath("log.txt"), QIODevice::Append);
}

DrivenInstance::~DrivenInstance()
{
    // What the instance said is what explains a failed check of it.
    if (QTest::currentTestFailed())
        qWarning("%s, in a failed test; the end of its log:\n%s", qPrintable(m_name), qPrintable(log().right(12000)));
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Waits for the end so that the process is gone before m_home removes the folders it works in.
    m_process.kill();
    m_process.waitForFinished(kQuitMs);
}

bool DrivenInstance::start(const QStringList &arguments)
{
    // Success means only that the process exists, not that its window does. Commands sent before
    // the driver listens wait in the pipe, and ask() allows for the loading time.
    m_process.start(QStringLiteral(PALIMO_DRIVER_BINARY), arguments);
    if (m_process.waitForStarted(kAnswerMs))
        return true;
    qWarning("%s did not start: %s", qPrintable(m_name), qPrintable(m_process.errorString()));
    return false;
}

void DrivenInstance::setEnvironmentVariable(const QString &name, const QString &value)
{
    // processEnvironment() returns a copy, so the change has to be set back. A process already
    // running keeps the environment it was started with.
    QProcessEnvironment env = m_process.processEnvironment();
    env.insert(name, value);
    m_process.setProcessEnvironment(env);
}

bool DrivenInstance::quit()
{
    // The driver's read then returns 0, on which it quits the application's event loop.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(kQuitMs)) {
        qWarning("%s did not quit when its input ended", qPrintable(m_name));
        return false;
    }
    if (m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0)
        return true;
    // The end of its output holds what went wrong, such as a sanitizer's report.
    qWarning("%s ended with %s %d; the end of its output:\n%s", qPrintable(m_name),
        m_process.exitStatus() == QProcess::NormalExit ? "exit code" : "a crash, error", m_process.exitCode(),
        qPrintable(log().right(12000)));
    return false;
}

bool DrivenInstance::kill()
{
    m_process.kill();
    // A process ended by a signal reports CrashExit. One that had already exited by itself gives
    // false here.
    if (m_process.waitForFinished(kQuitMs) && m_process.exitStatus() == QProcess::CrashExit)
        return true;
    qWarning("%s did not end when killed", qPrintable(m_name));
    return false;
}

bool DrivenInstance::launchAgain(const QStringList &arguments)
{
    QProcess later;
    later.setProcessEnvironment(m_process.processEnvironment());
    later.setWorkingDirectory(m_home.path());
    later.setProcessChannelMode(QProcess::MergedChannels);
    later.setStandardOutputFile(m_home.filePath("log.txt"), QIODevice::Append);
    // The plain application binary, not the driver: this launch takes no commands. It shares the
    // environment and home of the first, through which it can find the running instance.
    later.start(QStringLiteral(PALIMO_APP_BINARY), arguments);
    // Also false when the binary could not be started at all; the kill below then does nothing.
    if (!later.waitForFinished(kAnswerMs)) {
        qWarning("the second launch of %s did not end", qPrintable(m_name));
        later.kill();
        later.waitForFinished(kQuitMs);
        return false;
    }
    return later.exitStatus() == QProcess::NormalExit && later.exitCode() == 0;
}

std::optional<QString> DrivenInstance::ask(const QString &command)
{
    if (m_process.state() == QProcess::Running) {
        // The driver splits its input at newlines, so a command must not contain one: it would
        // bring two answers and shift all later ones.
        m_process.write(command.toUtf8() + '\n');
        const QDeadlineTimer deadline(kAnswerMs);
        // Waits in slices of 100 ms, so a process that ends is noticed long before the deadline.
        while (!m_process.canReadLine() && m_process.state() == QProcess::Running && !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        // Checked apart from the state, because a last answer may be buffered when the process has
        // already ended, as after "quit".
        if (m_process.canReadLine())
            return QString::fromUtf8(m_process.readLine()).chopped(1);
    }
    qWarning("%s gave no answer to \"%s\" (%s); its log:\n%s", qPrintable(m_name), qPrintable(command),
        m_process.state() == QProcess::Running ? "still running" : "ended", qPrintable(log().right(20000)));
    return std::nullopt;
}

bool DrivenInstance::done(const QString &command)
{
    const std::optional<QString> answer = ask(command);
    return answer && (*answer == QLatin1String("ok") || *answer == QLatin1String("ok true"));
}

QJsonValue DrivenInstance::value(const QString &objectName, const QString &property)
{
    // The driver splits the arguments at blanks and wants exactly two, so neither name may contain
    // one.
    const std::optional<QString> answer = ask(QStringLiteral("value %1 %2").arg(objectName, property));
    if (!answer || !answer->startsWith(QLatin1String("ok ")))
        return QJsonValue(QJsonValue::Undefined);
    // The value comes bare, while a JSON document is parsed from an array or object: "ok true"
    // becomes "[true]", whose first element is true. If parsing fails the array is empty, and
    // at(0) gives undefined.
    return QJsonDocument::fromJson("[" + answer->mid(3).toUtf8() + "]").array().at(0);
}

QJsonArray DrivenInstance::rows(const QString &viewName)
{
    const std::optional<QString> answer = ask(QStringLiteral("rows ") + viewName);
    if (!answer || !answer->startsWith(QLatin1String("ok ")))
        return {};
    // Needs no brackets added, as the driver sends a whole array. An empty result can therefore
    // mean a model without rows as well as an error.
    return QJsonDocument::fromJson(answer->mid(3).toUtf8()).array();
}

QJsonArray DrivenInstance::drawn(const QString &objectName, const QString &property)
{
    const std::optional<QString> answer = ask(QStringLiteral("drawn %1 %2").arg(objectName, property));
    if (!answer || !answer->startsWith(QLatin1String("ok ")))
        return {};
    return QJsonDocument::fromJson(answer->mid(3).toUtf8()).array();
}

QString DrivenInstance::log() const
{
    QFile file(m_home.filePath("log.txt"));
    // Before the first start there is no file yet, which reads as an empty log.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
