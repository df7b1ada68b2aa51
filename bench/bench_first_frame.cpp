// Time to the first frame and peak memory of the Palimo window, side by side
// with a bare Qt Quick Material window; all run as child processes of this
// program, in turn, and quit at their first frame. Palimo runs twice: on a
// session bus without a secret store, and as a registered device whose token
// lives in a secret store that never answers (a keyring daemon that hangs).
//   bench_first_frame [RUNS]
// The children draw offscreen with the software renderer unless
// QT_QPA_PLATFORM is set.
#include "child_runs.h"
#include "router/app_entry.h"
#include "router/my_app.h"
#include "storage/preferences_store.h"
#include "support/private_session_bus.h"
#include "support/silent_secret_service.h"

#include <QCoreApplication>
#include <QDir>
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
    // The silent secret store answers on this process's own bus connection.
    QCoreApplication application(argc, argv);
    const PrivateSessionBus withoutStore(PrivateSessionBus::Activation::None);
    const PrivateSessionBus withSilentStore(PrivateSessionBus::Activation::None);
    const SilentSecretService silentStore(withSilentStore.address());
    if (withoutStore.address().isEmpty() || !silentStore.isListening()) {
        std::fputs("no private session bus (dbus-daemon) for the children\n", stderr);
        return 1;
    }
    // The children keep their settings and data in fresh homes of their own;
    // the silent store's child is a registered device whose token the
    // preferences say lives in the secret store.
    QTemporaryDir home, registeredHome;
    {
        PreferencesStore registered(registeredHome.filePath("XDG_DATA_HOME/palimo/preferences.sqlite"));
        registered.setString("auth_token_location", "secret_store");
        registered.setString("server_device_data", R"({"id":"bench-device"})");
    }

    struct Row
    {
        const char *name;
        const char *mode;
        const QTemporaryDir &home;
        QByteArray bus;
        std::vector<double> ms;
        std::vector<long> kib;
    };
    std::vector<Row> rows {
        { "palimo", "--child=palimo", home, withoutStore.address(), {}, {} },
        { "palimo, secret store silent", "--child=palimo", registeredHome, withSilentStore.address(), {}, {} },
        { "bare Material window", "--child=bare", home, withoutStore.address(), {}, {} },
    };
    ChildRuns::Sample sample;
    const auto runChild = [self = argv[0], &sample](const Row &row) {
        ChildRuns::useHome(row.home);
        qputenv("DBUS_SESSION_BUS_ADDRESS", row.bus);
        return ChildRuns::run(self, { row.mode }, 1, &sample);
    };
    // One warm-up round, then in turn so that all see the same caches.
    for (const Row &row : rows) {
        if (!runChild(row)) {
            std::fprintf(stderr, "%s did not show its first frame\n", row.name);
            return 1;
        }
    }
    for (int i = 0; i < runs; ++i) {
        for (Row &row : rows) {
            if (!runChild(row))
                return 1;
            row.ms.push_back(sample.marksMs.front());
            row.kib.push_back(sample.peakKiB);
        }
    }

    std::printf("first frame, median of %d runs (%s)\n", runs, std::getenv("QT_QPA_PLATFORM"));
    std::printf("%-28s %10s %12s\n", "", "time (ms)", "peak (MiB)");
    for (const Row &row : rows)
        std::printf("%-28s %10.1f %12.1f\n", row.name, ChildRuns::median(row.ms), ChildRuns::median(row.kib) / 1024.0);
    const double palimoTime = ChildRuns::median(rows[0].ms), bareTime = ChildRuns::median(rows[2].ms);
    const double palimoMiB = ChildRuns::median(rows[0].kib) / 1024.0, bareMiB = ChildRuns::median(rows[2].kib) / 1024.0;
    std::printf(
        "%-28s %9.2fx %11.2fx   (goal: 1.30x, 1.50x)\n", "palimo / bare", palimoTime / bareTime, palimoMiB / bareMiB);
    return 0;
}
