// Time to the first frame and peak memory of the Palimo window, side by side
// with a bare Qt Quick Material window; both run as child processes of this
// program, alternately, and quit at their first frame.
//   bench_first_frame [RUNS]
// The children draw offscreen with the software renderer unless
// QT_QPA_PLATFORM is set.
#include "child_runs.h"
#include "router/app_entry.h"
#include "router/my_app.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {
// Tells the parent and quits once the window has shown its first frame.
void reportFirstFrame(QQuickWindow *window)
{
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        ChildRuns::writeMark();
        ChildRuns::writeOwnMemory();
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

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--child=palimo") == 0)
        return runPalimo(argc, argv, [](MyApp &root) { reportFirstFrame(root.window()); });
    if (argc == 2 && std::strcmp(argv[1], "--child=bare") == 0)
        return runBare(argc, argv);

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    ChildRuns::useOffscreenUnlessSet();
    // The children keep their settings and data in a fresh home of their own.
    QTemporaryDir home;
    ChildRuns::useHome(home);

    std::vector<double> palimoMs, bareMs;
    std::vector<long> palimoKiB, bareKiB;
    ChildRuns::Sample sample;
    const auto runChild = [self = argv[0]](const char *mode, ChildRuns::Sample *result) {
        return ChildRuns::run(self, { mode }, 1, result);
    };
    // One warm-up pair, then alternate so that both see the same caches.
    if (!runChild("--child=palimo", &sample) || !runChild("--child=bare", &sample)) {
        std::fputs("a child did not show its first frame\n", stderr);
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        if (!runChild("--child=palimo", &sample))
            return 1;
        palimoMs.push_back(sample.marksMs.front());
        palimoKiB.push_back(sample.peakKiB);
        if (!runChild("--child=bare", &sample))
            return 1;
        bareMs.push_back(sample.marksMs.front());
        bareKiB.push_back(sample.peakKiB);
    }

    const double palimoTime = ChildRuns::median(palimoMs), bareTime = ChildRuns::median(bareMs);
    const double palimoMiB = ChildRuns::median(palimoKiB) / 1024.0, bareMiB = ChildRuns::median(bareKiB) / 1024.0;
    std::printf("first frame, median of %d runs (%s)\n", runs, std::getenv("QT_QPA_PLATFORM"));
    std::printf("%-28s %10s %12s\n", "", "time (ms)", "peak (MiB)");
    std::printf("%-28s %10.1f %12.1f\n", "palimo", palimoTime, palimoMiB);
    std::printf("%-28s %10.1f %12.1f\n", "bare Material window", bareTime, bareMiB);
    std::printf(
        "%-28s %9.2fx %11.2fx   (goal: 1.30x, 1.50x)\n", "palimo / bare", palimoTime / bareTime, palimoMiB / bareMiB);
    return 0;
}
