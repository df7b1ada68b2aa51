// Scrolling the real conversation screen through 1,000 rows, from the newest
// message up, a fixed distance every frame (STEP pixels, 60 by default), once
// over text messages and once over image messages whose files lie on disk.
// Per frame:
//   work     = from the frame's start (its animation step, where the list is
//              moved) until the frame is on screen: building delegates,
//              polish, sync and render, what must fit into one refresh;
//   gui      = the part of the work before the frame's sync: moving the list,
//              building and laying out delegates (the rest is sync and render);
//   interval = from one frame on screen to the next.
// The frames are drawn on the GUI thread (QSG_RENDER_LOOP=basic unless set),
// so every frame's work is measured whole.
//   bench_conversation_scroll [STEP]
// Offscreen with the software renderer unless QT_QPA_PLATFORM is set; under Xvfb:
//   xvfb-run -a -s '-screen 0 1280x800x24' env QT_QPA_PLATFORM=xcb bench_conversation_scroll
#include "child_runs.h"
#include "conversation_window.h"
#include "utils/console.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlExtensionPlugin>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <vector>

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

namespace {
constexpr int kRowsScrolled = 1000;
constexpr int kStored = 1300; // more than scrolled, so the top is never reached

// Pictures of a phone camera's proportions, each different, as JPEG files.
std::vector<QString> makePictures(const QString &folder, int count)
{
    std::vector<QString> paths;
    for (int i = 0; i < count; ++i) {
        QImage picture(2000, 1500, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(i * 360 / count, 160, 220));
        QPainter painter(&picture);
        for (int band = 0; band < 30; ++band)
            painter.fillRect(band * 67, (band * 37 + i * 101) % 1500, 67, 300, QColor::fromHsv(band * 12, 200, 150));
        painter.end();
        paths.push_back(folder + QStringLiteral("/picture_%1.jpg").arg(i));
        picture.save(paths.back(), "JPEG", 85);
    }
    return paths;
}

// The conversation of the run: text messages, or image messages whose files
// are hard links to a few distinct pictures (a file per message, as downloads are).
void prepare(OfflineDevice::Device &device, bool images)
{
    std::vector<QString> pictures;
    if (images)
        pictures = makePictures(device.folder, 8);
    QList<QJsonObject> messages;
    for (int i = 0; i < kStored; ++i) {
        QJsonObject message = OfflineDevice::textMessage(i);
        if (images) {
            const QString path = OfflineDevice::imagePath(device.cacheDir(), i);
            link(pictures[std::size_t(i) % pictures.size()].toLocal8Bit().constData(), path.toLocal8Bit().constData());
            message = OfflineDevice::withImage(message, i, path);
            message.remove("text");
        }
        messages.append(message);
    }
    device.store(messages);
}

struct FrameTimes
{
    std::vector<double> workMs, polishMs, intervalMs;
    int rows = 0;
};

FrameTimes scroll(bool images, double step)
{
    QTemporaryDir folder;
    OfflineDevice::Device device(folder.path());
    prepare(device, images);
    ConversationWindow conversation(device);
    FrameTimes times;
    if (!conversation.open())
        return times;
    QQuickWindow *window = conversation.window();
    QQuickItem *list = conversation.list();
    if (!list || !QTest::qWaitFor([&] { return list->property("count").toInt() == kStored; }, 60000)
        || !QTest::qWaitFor([&] { return list->property("atYEnd").toBool(); }, 60000))
        return times;
    QTest::qWait(1000); // the first screen's pictures

    const auto topRow = [list] {
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 10),
            Q_ARG(qreal, list->property("contentY").toReal() + 20));
        return row;
    };
    const int firstRow = topRow();
    QElapsedTimer clock;
    clock.start();
    qint64 frameStart = -1, syncStart = -1, lastSwap = -1;
    bool done = false;
    QObject context;
    QObject::connect(
        window, &QQuickWindow::afterAnimating, &context,
        [&] {
            if (done)
                return;
            frameStart = clock.nsecsElapsed();
            const qreal top = list->property("originY").toReal();
            list->setProperty("contentY", std::max(top, list->property("contentY").toReal() - step));
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, &context, [&] { syncStart = clock.nsecsElapsed(); },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &context,
        [&] {
            if (done || frameStart < 0)
                return;
            const qint64 now = clock.nsecsElapsed();
            times.workMs.push_back(double(now - frameStart) / 1e6);
            times.polishMs.push_back(double(syncStart - frameStart) / 1e6);
            if (lastSwap >= 0)
                times.intervalMs.push_back(double(now - lastSwap) / 1e6);
            lastSwap = now;
            times.rows = firstRow - topRow();
            done = times.rows >= kRowsScrolled || list->property("atYBeginning").toBool();
            if (!done)
                window->update();
        },
        Qt::DirectConnection);
    window->update();
    if (!QTest::qWaitFor([&] { return done; }, 600000))
        std::printf("unexpected: the scroll did not end\n");
    return times;
}

void print(const char *name, const FrameTimes &times, double goalMs)
{
    if (times.workMs.empty() || times.intervalMs.empty()) {
        std::printf("%-14s | no frames\n", name);
        return;
    }
    const auto max = [](const std::vector<double> &values) { return *std::max_element(values.begin(), values.end()); };
    std::printf("%-14s | %6zu %5d | %7.2f %7.2f %7.2f | %7.2f %7.2f | %7.2f %7.2f %7.2f | %4.0f\n", name,
        times.workMs.size(), times.rows, ChildRuns::percentile(times.workMs, 0.5),
        ChildRuns::percentile(times.workMs, 0.99), max(times.workMs), ChildRuns::percentile(times.polishMs, 0.5),
        ChildRuns::percentile(times.polishMs, 0.99), ChildRuns::percentile(times.intervalMs, 0.5),
        ChildRuns::percentile(times.intervalMs, 0.99), max(times.intervalMs), goalMs);
}
} // namespace

int main(int argc, char *argv[])
{
    ChildRuns::useOffscreenUnlessSet();
    if (!std::getenv("QSG_RENDER_LOOP"))
        setenv("QSG_RENDER_LOOP", "basic", 1);
    QTemporaryDir home;
    ChildRuns::useHome(home);
    QGuiApplication application(argc, argv);
    MyApp::prepareApplication();
    Console::setSink([](const QString &) {});
    const double step = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;

    const FrameTimes text = scroll(false, step);
    const FrameTimes images = scroll(true, step);
    std::printf("scrolling %d rows of the conversation screen, %.0f px a frame (%s)\n", kRowsScrolled, step,
        std::getenv("QT_QPA_PLATFORM"));
    std::printf("%-14s | %6s %5s | %7s %7s %7s | %7s %7s | %7s %7s %7s | %4s\n", "", "frames", "rows", "work50",
        "work99", "max", "gui50", "gui99", "int50", "int99", "max", "goal");
    print("text bubbles", text, 16);
    print("image tiles", images, 33);
    std::printf("(ms; goal: p99 of the frame's work)\n");
    return 0;
}
