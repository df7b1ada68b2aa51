#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>

// The desktop's opener as the application finds it, an "xdg-open" on the
// PATH: a script of the test's own, in a folder put first on the PATH while
// this lives. It records each address it is handed and answers as told:
// it took the address (exit status 0), it found nothing to open it with
// (status 3 and xdg-open's complaint), or it runs on, as xdg-open does on a
// desktop it does not know beside the application it started.
class StandInOpener
{
public:
    enum class Answer { Takes, Refuses, RunsOn };

    StandInOpener()
        : m_path(qgetenv("PATH"))
    {
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_path);
        answer(Answer::Takes);
    }
    ~StandInOpener() { qputenv("PATH", m_path); }
    StandInOpener(const StandInOpener &) = delete;
    StandInOpener &operator=(const StandInOpener &) = delete;

    bool isValid() const { return m_dir.isValid(); }

    // Written whole and renamed into place, so a run never reads half of it.
    void answer(Answer answer)
    {
        const QByteArray record = "printf '%s\\n' \"$1\" >> '" + QFile::encodeName(handedFile()) + "'\n";
        const QByteArray reply = answer == Answer::Takes ? "exit 0\n"
            : answer == Answer::Refuses ? "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n"
                                        : "exec sleep 60\n";
        const QString path = QDir(m_dir.path()).filePath("xdg-open");
        QSaveFile script(path);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\n" + record + reply);
        script.commit();
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The addresses handed over so far, in order.
    QStringList handed() const
    {
        QFile file(handedFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void forget() { QFile::remove(handedFile()); }

    // The complaint the opener writes when it refuses `address`.
    static QString complaint(const QString &address)
    {
        return "xdg-open: no method available for opening '" + address + "'";
    }

private:
    QString handedFile() const { return QDir(m_dir.path()).filePath("handed"); }

    QTemporaryDir m_dir;
    QByteArray m_path;
};
