// Flicking the real conversation screen of a large stored conversation (50,000
// messages by default) from the newest message up through 1,000 rows, once over
// text messages and once over image messages whose files lie on disk. The list
// is flicked as a hand flicks it: at its maximum flick velocity, and again each
// time it has slowed to half of that. Per frame, from one frame on screen to the
// next:
//   work     = the GUI thread's CPU time: the flick's steps, building
//              delegates, polish, sync and render, what must fit into one
//              refresh (CPU time, so that on a busy machine the waits for a
//              core do not count);
//   gui      = the part of the work before the frame's sync: moving the list,
//              building and laying out delegates (the rest is sync and render);
//   interval = from one frame on screen to the next, on the wall clock.
// Then a 10 MB text message from a peer reaches the open text conversation
// through the chat stream: the time until its bubble is on screen, and the
// longest gap between two ticks of a 16 ms timer in the 6 s after, while the
// list is flicked away from the message and back, on the wall clock and in
// the GUI thread's CPU time.
// The frames are drawn on the GUI thread (QSG_RENDER_LOOP=basic unless set),
// so every frame's work is measured whole.
//   bench_conversation_scroll [MESSAGES [text|images|big]]
// (with a second argument only the text run, the image run or the 10 MB message)
// Offscreen with the software renderer unless QT_QPA_PLATFORM is set; under Xvfb:
//   xvfb-run -a -s '-screen 0 1280x800x24' env QT_QPA_PLATFORM=xcb bench_conversation_scroll
#include "child_runs.h"
#include "conversation_window.h"
#include "utils/console.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {
constexpr int kRowsScrolled = 1000;
constexpr qsizetype kBigTextBytes = 10 * 1024 * 1024;
const QString kBigId = QStringLiteral("msg_big_text");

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
void prepare(OfflineDevice::Device &device, bool images, int stored)
{
    std::vector<QString> pictures;
    if (images)
        pictures = makePictures(device.folder, 8);
    QList<QJsonObject> messages;
    messages.reserve(stored);
    for (int i = 0; i < stored; ++i) {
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

qint64 threadCpuNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The longest gap between two ticks of a 16 ms timer while it runs, and the
// most CPU time the thread used between two ticks.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 cpu = threadCpuNanoseconds();
            if (m_last.isValid()) {
                m_longestMs = std::max(m_longestMs, double(m_last.nsecsElapsed()) / 1e6);
                m_longestCpuMs = std::max(m_longestCpuMs, double(cpu - m_lastCpu) / 1e6);
            }
            m_last.start();
            m_lastCpu = cpu;
        });
        m_timer.start(16);
    }
    double longestMs() const { return m_longestMs; }
    double longestCpuMs() const { return m_longestCpuMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_last;
    qint64 m_lastCpu = 0;
    double m_longestMs = 0, m_longestCpuMs = 0;
};

// Flicks the list towards its older messages, at its maximum flick velocity,
// and again whenever it has slowed to half of that.
void keepFlicking(QQuickItem *list, double direction)
{
    const qreal top = list->property("maximumFlickVelocity").toReal();
    if (std::abs(list->property("verticalVelocity").toReal()) < top / 2)
        QMetaObject::invokeMethod(list, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, direction * top));
}

int topRow(QQuickItem *list)
{
    int row = -1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 10),
        Q_ARG(qreal, list->property("contentY").toReal() + 20));
    return row;
}

struct FrameTimes
{
    std::vector<double> workMs, guiMs, intervalMs;
    int rows = 0;
};

FrameTimes flickUp(QQuickWindow *window, QQuickItem *list)
{
    FrameTimes times;
    QElapsedTimer clock;
    clock.start();
    const int firstRow = topRow(list);
    qint64 lastSwap = -1, lastCpu = -1, syncCpu = -1;
    bool done = false;
    QObject context;
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, &context, [&] { syncCpu = threadCpuNanoseconds(); },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &context,
        [&] {
            if (done)
                return;
            const qint64 now = clock.nsecsElapsed(), cpu = threadCpuNanoseconds();
            if (lastSwap >= 0) {
                times.workMs.push_back(double(cpu - lastCpu) / 1e6);
                times.guiMs.push_back(double(syncCpu - lastCpu) / 1e6);
                times.intervalMs.push_back(double(now - lastSwap) / 1e6);
            }
            lastSwap = now;
            lastCpu = cpu;
            times.rows = firstRow - topRow(list);
            done = times.rows >= kRowsScrolled || list->property("atYBeginning").toBool();
            if (!done)
                keepFlicking(list, 1);
        },
        Qt::DirectConnection);
    keepFlicking(list, 1);
    if (!QTest::qWaitFor([&] { return done; }, 600000))
        std::printf("unexpected: the flick did not end\n");
    QMetaObject::invokeMethod(list, "cancelFlick");
    return times;
}

// A peer's text of `bytes` UTF-8 bytes: lines of chat text, some with a link.
QString bigText(qsizetype bytes)
{
    QString text;
    text.reserve(bytes);
    for (int line = 0; text.size() < bytes; ++line)
        text += QStringLiteral("line %1 of a pasted log, with some words in it, see https://example.com/log/%1\n")
                    .arg(line);
    text.truncate(bytes);
    return text;
}

struct BigTextFigures
{
    double shownMs = -1, shownCpuMs = -1;
    double longestStallMs = -1, longestStallCpuMs = -1;
};

BigTextFigures receiveBigText(OfflineDevice::Device &device, ConversationWindow &conversation)
{
    BigTextFigures figures;
    QQuickWindow *window = conversation.window();
    QQuickItem *list = conversation.list();
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    QTest::qWait(500);
    const int rowsBefore = list->property("count").toInt();
    const QJsonObject message { { "id", kBigId }, { "sourceDeviceId", "dev_peer" },
        { "groupId", OfflineDevice::kGroup }, { "content", bigText(kBigTextBytes) },
        { "createdAt", OfflineDevice::timeOf(rowsBefore + 1) }, { "status", "sent" } };
    const auto bubbleShown = [&] {
        if (list->property("count").toInt() <= rowsBefore)
            return false;
        QQuickItem *bubble = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, bubble), Q_ARG(int, rowsBefore));
        return bubble && bubble->height() > 0 && bubble->isVisible();
    };
    bool shown = false;
    QElapsedTimer clock;
    qint64 startCpu = 0;
    QObject context;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &context,
        [&] {
            if (!shown && bubbleShown()) {
                shown = true;
                figures.shownMs = double(clock.nsecsElapsed()) / 1e6;
                figures.shownCpuMs = double(threadCpuNanoseconds() - startCpu) / 1e6;
            }
        },
        Qt::DirectConnection);
    clock.start();
    startCpu = threadCpuNanoseconds();
    device.socket.onChatMessage().publish(
        QJsonObject { { "type", "new_group_message" }, { "message", message }, { "data", message } });
    if (!QTest::qWaitFor([&] { return shown; }, 120000))
        return figures;

    StallMeter stalls;
    QTest::qWait(2000);
    QMetaObject::invokeMethod(list, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, 2500));
    QTest::qWait(2000);
    QMetaObject::invokeMethod(list, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, -2500));
    QTest::qWait(2000);
    figures.longestStallMs = stalls.longestMs();
    figures.longestStallCpuMs = stalls.longestCpuMs();
    return figures;
}

struct Run
{
    FrameTimes times;
    BigTextFigures bigText;
};

Run run(bool images, int stored, bool flick, bool bigMessage)
{
    QTemporaryDir folder;
    OfflineDevice::Device device(folder.path());
    prepare(device, images, stored);
    ConversationWindow conversation(device);
    Run result;
    if (!conversation.open())
        return result;
    QQuickItem *list = conversation.list();
    if (!list || !QTest::qWaitFor([&] { return list->property("count").toInt() == stored; }, 120000)
        || !QTest::qWaitFor([&] { return list->property("atYEnd").toBool(); }, 60000))
        return result;
    QTest::qWait(1000); // the first screen's pictures
    if (flick)
        result.times = flickUp(conversation.window(), list);
    if (bigMessage)
        result.bigText = receiveBigText(device, conversation);
    return result;
}

void print(const char *name, const FrameTimes &times, double goalMs)
{
    if (times.workMs.empty()) {
        std::printf("%-14s | no frames\n", name);
        return;
    }
    const auto max = [](const std::vector<double> &values) { return *std::max_element(values.begin(), values.end()); };
    using ChildRuns::percentile;
    std::printf("%-14s | %6zu %5d | %7.2f %7.2f %7.2f | %7.2f %7.2f | %7.2f %7.2f %7.2f | %5.1f\n", name,
        times.workMs.size(), times.rows, percentile(times.workMs, 0.5), percentile(times.workMs, 0.99),
        max(times.workMs), percentile(times.guiMs, 0.5), percentile(times.guiMs, 0.99),
        percentile(times.intervalMs, 0.5), percentile(times.intervalMs, 0.99), max(times.intervalMs), goalMs);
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
    const int stored = argc > 1 ? std::max(kRowsScrolled + 100, std::atoi(argv[1])) : 50000;
    constexpr double kFrameMs = 1000.0 / 60;

    const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    const bool all = only.isEmpty();
    const Run text
        = all || only == "text" || only == "big" ? run(false, stored, only != "big", all || only == "big") : Run();
    const Run images = all || only == "images" ? run(true, stored, true, false) : Run();
    std::printf("flicking %d of %d rows of the conversation screen (%s)\n", kRowsScrolled, stored,
        std::getenv("QT_QPA_PLATFORM"));
    std::printf("%-14s | %6s %5s | %7s %7s %7s | %7s %7s | %7s %7s %7s | %5s\n", "", "frames", "rows", "work50",
        "work99", "max", "gui50", "gui99", "int50", "int99", "max", "frame");
    print("text bubbles", text.times, kFrameMs);
    print("image tiles", images.times, kFrameMs);
    std::printf("(ms; anchor: one frame, %.1f ms, for the p99 of the frame's work)\n", kFrameMs);
    const BigTextFigures &big = text.bigText;
    if (all || only == "big")
        std::printf(
            "a %lld MB text message from a peer: on screen after %.0f ms (%.0f ms of CPU); longest stall in the "
            "6 s after: %.0f ms (%.0f ms of CPU) (anchor: one frame, %.1f ms)\n",
            (long long)(kBigTextBytes / (1024 * 1024)), big.shownMs, big.shownCpuMs, big.longestStallMs,
            big.longestStallCpuMs, kFrameMs);
    return 0;
}
