// Time to the first frame and peak memory of the Palimo window, side by side
// with a bare Qt Quick Material window; both run as child processes of this
// program, alternately, and quit at their first frame.
//   bench_first_frame [RUNS]
// The children draw offscreen with the software renderer unless
// QT_QPA_PLATFORM is set.
#include "router/app_entry.h"
#include "router/my_app.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

namespace {
constexpr int kFrameFd = 3; // a child writes one byte here at its first frame

// Tells the parent and quits once the window has shown its first frame.
void reportFirstFrame(QQuickWindow *window)
{
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        const char frame = 'f';
        [[maybe_unused]] const ssize_t written = write(kFrameFd, &frame, 1);
        std::_Exit(0); // the frame is all that is measured
    });
}

int runBare(int &argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow { width: 1100; height: 720; visible: true; title: "bare" }
    )");
    if (engine.rootObjects().isEmpty())
        return 1;
    reportFirstFrame(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()));
    return QGuiApplication::exec();
}

struct Sample
{
    double firstFrameMs = 0;
    long peakKiB = 0;
};

bool runChild(const char *self, const char *mode, Sample *sample)
{
    int frame[2];
    if (pipe(frame) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end may itself be fd 3: close it before the write end takes that number.
    posix_spawn_file_actions_addclose(&actions, frame[0]);
    posix_spawn_file_actions_adddup2(&actions, frame[1], kFrameFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    char *arguments[] = { const_cast<char *>(self), const_cast<char *>(mode), nullptr };
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(frame[1]);
    if (spawned != 0) {
        close(frame[0]);
        return false;
    }
    char byte = 0;
    const bool framed = read(frame[0], &byte, 1) == 1;
    const auto end = std::chrono::steady_clock::now();
    close(frame[0]);

    int status = 0;
    rusage usage {};
    wait4(child, &status, 0, &usage);
    sample->firstFrameMs = std::chrono::duration<double, std::milli>(end - start).count();
    sample->peakKiB = usage.ru_maxrss;
    return framed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template<typename T> T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--child=palimo") == 0)
        return runPalimo(argc, argv, [](MyApp &root) { reportFirstFrame(root.window()); });
    if (argc == 2 && std::strcmp(argv[1], "--child=bare") == 0)
        return runBare(argc, argv);

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QT_QUICK_BACKEND", "software", 1);
    }
    // The children keep their settings and data in a fresh home of their own.
    QTemporaryDir home;
    for (const char *variable : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
        const std::string path = home.path().toStdString() + "/" + variable;
        setenv(variable, path.c_str(), 1);
    }

    std::vector<double> palimoMs, bareMs;
    std::vector<long> palimoKiB, bareKiB;
    Sample sample;
    // One warm-up pair, then alternate so that both see the same caches.
    if (!runChild(argv[0], "--child=palimo", &sample) || !runChild(argv[0], "--child=bare", &sample)) {
        std::fputs("a child did not show its first frame\n", stderr);
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        if (!runChild(argv[0], "--child=palimo", &sample))
            return 1;
        palimoMs.push_back(sample.firstFrameMs);
        palimoKiB.push_back(sample.peakKiB);
        if (!runChild(argv[0], "--child=bare", &sample))
            return 1;
        bareMs.push_back(sample.firstFrameMs);
        bareKiB.push_back(sample.peakKiB);
    }

    const double palimoTime = median(palimoMs), bareTime = median(bareMs);
    const double palimoMiB = median(palimoKiB) / 1024.0, bareMiB = median(bareKiB) / 1024.0;
    std::printf("first frame, median of %d runs (%s)\n", runs, std::getenv("QT_QPA_PLATFORM"));
    std::printf("%-28s %10s %12s\n", "", "time (ms)", "peak (MiB)");
    std::printf("%-28s %10.1f %12.1f\n", "palimo", palimoTime, palimoMiB);
    std::printf("%-28s %10.1f %12.1f\n", "bare Material window", bareTime, bareMiB);
    std::printf(
        "%-28s %9.2fx %11.2fx   (goal: 1.30x, 1.50x)\n", "palimo / bare", palimoTime / bareTime, palimoMiB / bareMiB);
    return 0;
}
