// The CPU that the pages waiting for the keyring cost while they stay on the
// screen, beside the idle home window: the whole application, each in a
// process of its own, on an X display of this program's own (Xvfb at
// 1600x1000) drawn by Mesa's software renderer, as a desktop without a GPU, a
// virtual machine or a remote session draws it. Each page is measured from a
// few seconds after it is shown, as the process's CPU time from /proc.
//   bench_waiting_pages [SECONDS [SETTLE_SECONDS]]
// SECONDS (60) is the span measured, SETTLE_SECONDS (10) the wait before it.
// The keyring is a real GNOME Keyring daemon on a session bus of this
// program's own, locked for the waiting pages; the backend is the local one.
#include "support/driven_instance.h"
#include "support/file_contents.h"
#include "support/keyring_test_bed.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
// The goal for a page that only waits, in % of one core.
constexpr double kGoalPercent = 5.0;
constexpr int kShownWaitMs = 60000;

// The user and system CPU time of the process so far, in seconds; -1 when unreadable.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command's name, which may hold spaces, in brackets.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble(); // utime, stime
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// A private X display, started with -displayfd so that no number is guessed.
class XDisplay
{
public:
    bool start()
    {
        m_server.start(QStringLiteral("Xvfb"),
            { "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "+extension", "GLX" });
        if (!m_server.waitForStarted(10000))
            return false;
        while (!m_server.canReadLine() && m_server.waitForReadyRead(10000)) { }
        m_name = ":" + QString::fromLatin1(m_server.readLine()).trimmed();
        return m_name.size() > 1;
    }
    ~XDisplay()
    {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }
    const QString &name() const { return m_name; }
    // The environment in which a program draws on this display, in software.
    void drawHere(QProcessEnvironment &env) const
    {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_QUICK_BACKEND", ""); // the default: OpenGL
        env.insert("DISPLAY", m_name);
        env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    }

private:
    QProcess m_server;
    QString m_name;
};

// The OpenGL renderer that a window on the display gets (printed by this
// program's own child, run as --renderer).
QString rendererOf(const XDisplay &display, const char *self)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    display.drawHere(env);
    child.setProcessEnvironment(env);
    child.start(QString::fromLocal8Bit(self), { "--renderer" });
    child.waitForFinished(30000);
    const QString name = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    return name.isEmpty() ? QStringLiteral("unknown") : name;
}

int printRenderer(int &argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface))
        return 1;
    std::puts(reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER)));
    return 0;
}

struct Page
{
    const char *name;
    bool locked; // the keyring keeps the token back
    bool share; // launched with a file
    const char *shownItem;
};

// The instance's CPU over `seconds`, in % of one core, from `settle` seconds
// after the page's item is shown; -1 when it did not come.
double measure(KeyringTestBed &bed, const XDisplay &display, const Page &page, int seconds, int settle)
{
    DrivenInstance instance(QString::fromLatin1(page.name).replace(' ', '-'), bed.backend());
    if (bed.seedRegistered(instance).isEmpty())
        return -1;
    QProcessEnvironment drawing;
    display.drawHere(drawing);
    for (const QString &name : drawing.keys())
        instance.setEnvironmentVariable(name, drawing.value(name));
    if (page.locked && !bed.keyring().lock())
        return -1;
    QStringList arguments;
    if (page.share)
        arguments.append(writeFile(instance.home() + "/notes.txt", "shared while the keyring waits"));
    if (!instance.start(arguments))
        return -1;
    const bool shown = QTest::qWaitFor([&] { return instance.shown(page.shownItem); }, kShownWaitMs);
    if (!shown) {
        std::fprintf(stderr, "%s: %s was not shown\n", page.name, page.shownItem);
        return -1;
    }
    QTest::qWait(settle * 1000);
    // Nothing is asked of the instance while it is measured.
    const qint64 pid = instance.processId();
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    QTest::qWait(seconds * 1000);
    const double after = cpuSeconds(pid);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool stillShown = instance.shown(page.shownItem);
    instance.quit();
    if (!bed.restoreKeyring() || before < 0 || after < 0 || !stillShown)
        return -1;
    return 100.0 * (after - before) / elapsed;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--renderer") == 0)
        return printRenderer(argc, argv);
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;

    XDisplay display;
    if (!display.start()) {
        std::fputs("Xvfb did not start\n", stderr);
        return 1;
    }
    KeyringTestBed bed;
    if (!bed.start()) {
        std::fputs("no session bus, keyring daemon or backend\n", stderr);
        return 1;
    }

    const Page pages[] = {
        { "splash waiting", true, false, "keyringWaiting" },
        { "share page waiting", true, true, "shareKeyringActions" },
        { "idle home window", false, false, "homeScreen" },
    };
    double percent[3] = {};
    const QString renderer = rendererOf(display, argv[0]);
    for (int i = 0; i < 3; ++i) {
        percent[i] = measure(bed, display, pages[i], seconds, settle);
        if (percent[i] < 0) {
            std::fprintf(stderr, "%s could not be measured\n", pages[i].name);
            return 1;
        }
    }

    std::printf("CPU of the whole application over %d s, from %d s after the page was shown\n", seconds, settle);
    std::printf("(Xvfb 1600x1000, GL renderer: %s)\n", qPrintable(renderer));
    std::printf("%-22s %16s\n", "", "% of one core");
    for (int i = 0; i < 3; ++i)
        std::printf("%-22s %16.1f\n", pages[i].name, percent[i]);
    std::printf("%-22s %16.1f   (goal: at most %.0f, beside the idle home window's %.1f)\n", "waiting, the most",
        std::max(percent[0], percent[1]), kGoalPercent, percent[2]);
    return 0;
}
