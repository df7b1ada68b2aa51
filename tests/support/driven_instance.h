#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

class DevBackend;

// A whole application instance in a process of its own: the real start-up and
// window, offscreen, under the test driver (support/driver/palimo_driver.cpp),
// with its own XDG folders and a settings file that points it at the backend
// and makes it a device of its own. Each call sends one command and waits for
// its answer; a condition is waited for by asking again (QTRY_*).
class DrivenInstance
{
public:
    DrivenInstance(QString name, const DevBackend &backend);
    ~DrivenInstance();
    DrivenInstance(const DrivenInstance &) = delete;
    DrivenInstance &operator=(const DrivenInstance &) = delete;

    // Also after quit(): the instance starts again on the folders it left.
    // The arguments are the launch's own (files and links, as a share hands them).
    bool start(const QStringList &arguments = {});
    // For the next start: an environment variable (the session bus, say).
    void setEnvironmentVariable(const QString &name, const QString &value);
    // Ends the input, which quits the application, and waits for the process;
    // true when it exited normally.
    bool quit();
    // Ends the process at once with SIGKILL, as a crash would; true once it has ended so.
    bool kill();
    // The application binary launched once more as this instance, with the
    // arguments, as a user's second launch hands files and links to the
    // running one; true when that launch exited with 0.
    bool launchAgain(const QStringList &arguments);

    // The command's answer line, or nullopt (with a warning that holds the
    // instance's log) when the process ended or gave no answer in time.
    std::optional<QString> ask(const QString &command);
    // Whether the answer was "ok" or "ok true".
    bool done(const QString &command);

    bool shown(const QString &objectName) { return done(QStringLiteral("shown ") + objectName); }
    // A property of the named object; undefined when there is none.
    QJsonValue value(const QString &objectName, const QString &property);
    bool click(const QString &objectName) { return done(QStringLiteral("click ") + objectName); }
    bool focus(const QString &objectName) { return done(QStringLiteral("focus ") + objectName); }
    bool type(const QString &text) { return done(QStringLiteral("type ") + text); }
    bool key(const QString &sequence) { return done(QStringLiteral("key ") + sequence); }
    bool copyFile(const QString &path) { return done(QStringLiteral("copy-file ") + path); }
    // The rows of the named view's model; empty when there is none.
    QJsonArray rows(const QString &viewName);
    // The property of each shown item with the name; empty when none is shown.
    QJsonArray drawn(const QString &objectName, const QString &property);

    const QString &name() const { return m_name; }
    // The instance's home: its XDG folders lie below it.
    QString home() const { return m_home.path(); }
    // What the application printed so far.
    QString log() const;
    // The process's id while it runs, for a benchmark that reads its CPU time.
    qint64 processId() const { return m_process.processId(); }

private:
    QString m_name;
    QTemporaryDir m_home;
    QProcess m_process;
};
