// Opening a stored conversation in the real window: the conversation screen
// over a conversation of 10k or 50k messages against the same window with an
// empty one. Each run is a child process of this program, timed from its start:
//   read   = the conversation is read: the screen's model takes its document;
//   shown  = the first frame that shows the conversation's rows, its newest
//            ones (for the empty one: its empty state, once it is read);
//   at end = the first frame with every row in, positioned at the newest
//            message (the engine asks for that 100 ms after the rows are in).
// Every fifth message is an image whose copy lies on disk (one small JPEG,
// hard-linked). The sizes run interleaved, RUNS rounds (7) after a warm-up;
// each round's figures are set against the empty conversation of the same
// round, and the minimum, median and maximum of those ratios are printed:
//   bench_conversation_open [RUNS]
// Memory is the child's own: its peak, and its resident size once the
// conversation is shown; "growth" is that beyond the empty conversation's.
// The children draw offscreen with the software renderer unless QT_QPA_PLATFORM
// is set; under Xvfb:
//   xvfb-run -a -s '-screen 0 1280x800x24' env QT_QPA_PLATFORM=xcb bench_conversation_open
#include "child_runs.h"
#include "conversation_window.h"
#include "utils/console.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

namespace {
// Child: opens the conversation stored below `folder`, which holds `rows`
// messages, and marks the frames described above.
int runChild(int &argc, char *argv[], const QString &folder, int rows)
{
    QGuiApplication application(argc, argv);
    MyApp::prepareApplication();
    Console::setSink([](const QString &) {});
    OfflineDevice::Device device(folder);
    ConversationWindow conversation(device);

    // Checked while the frame's state is copied for rendering (the GUI thread
    // waits then), marked once that frame is on screen.
    std::atomic<bool> scrolledToEnd = false;
    bool shown = false;
    char pending = 0;
    QQuickItem *list = nullptr;
    const auto onSync = [&] {
        if (pending || !list)
            return;
        const int count = list->property("count").toInt();
        if (!shown && (rows > 0 ? count > 0 : conversation.documentLoaded()))
            pending = 's';
        else if (shown && rows > 0 && conversation.documentLoaded() && count == rows && scrolledToEnd
            && list->property("atYEnd").toBool())
            pending = 'e';
    };
    const auto onSwapped = [&] {
        if (!pending)
            return;
        ChildRuns::writeMark(pending);
        shown = true;
        if (pending == 'e' || rows == 0) {
            ChildRuns::writeOwnMemory(); // with the conversation open and shown
            std::_Exit(0); // the frames are all that is measured
        }
        pending = 0;
    };
    if (!conversation.open())
        return 1;
    QQuickWindow *window = conversation.window();
    list = conversation.list();
    if (!list || !conversation.state()->model())
        return 1;
    QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, onSync, Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, onSwapped, Qt::DirectConnection);
    QObject::connect(conversation.state(), &ChatScreenState::scrollToEndRequested, window,
        [&scrolledToEnd] { scrolledToEnd = true; });
    // The empty conversation changes nothing on screen once read: ask for a
    // frame then, so that one shows it.
    QObject::connect(conversation.state()->engine(), &ConversationEngine::documentOpened, window, [window] {
        ChildRuns::writeMark('r');
        window->update();
    });
    QTimer::singleShot(120000, [] { std::_Exit(1); });
    return QGuiApplication::exec();
}

// The stored conversation of `size` messages below `folder`.
void prepare(const QString &folder, int size)
{
    OfflineDevice::Device device(folder);
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(QColor(0x3B, 0x82, 0xF6));
    const QString original = device.cacheDir() + QStringLiteral("/original.jpg");
    picture.save(original);
    QList<QJsonObject> messages;
    messages.reserve(size);
    for (int i = 0; i < size; ++i) {
        messages.append(OfflineDevice::storedMessage(i, device.cacheDir()));
        if (i % 5 == 0)
            link(original.toLocal8Bit().constData(), OfflineDevice::imagePath(device.cacheDir(), i).toLocal8Bit());
    }
    device.store(messages);
}

struct Figures
{
    std::vector<double> read, shown, atEnd;
    std::vector<long> peakKiB, residentKiB;
};

struct Spread
{
    double min, median, max;
};

Spread spreadOf(const std::vector<double> &values)
{
    return { *std::min_element(values.begin(), values.end()), ChildRuns::median(values),
        *std::max_element(values.begin(), values.end()) };
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    ChildRuns::useOffscreenUnlessSet();
    QTemporaryDir home;
    ChildRuns::useHome(home);
    const std::vector<int> sizes { 0, 10000, 50000 };
    std::map<int, qint64> fileBytes;
    {
        QGuiApplication application(argc, argv); // for the picture and the store
        Console::setSink([](const QString &) {});
        for (const int size : sizes) {
            prepare(home.filePath(QString::number(size)), size);
            const QString root = home.filePath(QString::number(size)) + QStringLiteral("/root");
            fileBytes[size] = QFileInfo(Paths::underRoot(root).appDataDir() + QStringLiteral("/chat_data/")
                + ConversationStore::fileNameFor(OfflineDevice::kConversation))
                                  .size();
        }
    }

    const auto runOnce = [&](int size, ChildRuns::Sample *sample) {
        return ChildRuns::run(argv[0],
            { "--child", home.filePath(QString::number(size)).toStdString(), std::to_string(size) }, size > 0 ? 3 : 2,
            sample);
    };
    std::map<int, Figures> figures;
    ChildRuns::Sample sample;
    for (const int size : sizes) { // warm-up
        if (!runOnce(size, &sample)) {
            std::fprintf(stderr, "the child with %d messages did not show its frames\n", size);
            return 1;
        }
    }
    // Alternate, so that every size sees the same load of the machine.
    for (int i = 0; i < runs; ++i) {
        for (const int size : sizes) {
            if (!runOnce(size, &sample))
                return 1;
            Figures &into = figures[size];
            into.read.push_back(ChildRuns::markMs(sample, 'r'));
            into.shown.push_back(ChildRuns::markMs(sample, 's'));
            into.atEnd.push_back(size > 0 ? ChildRuns::markMs(sample, 'e') : into.shown.back());
            into.peakKiB.push_back(sample.peakKiB);
            into.residentKiB.push_back(sample.residentKiB);
        }
    }

    const Figures &empty = figures[0];
    std::printf("conversation screen, first frame from the process start, %d interleaved rounds (%s)\n", runs,
        std::getenv("QT_QPA_PLATFORM"));
    std::printf("%8s %7s | %8s | %9s | %18s | %9s %7s | %8s %8s | %8s %18s\n", "messages", "file MB", "read ms",
        "shown ms", "x empty min/med/max", "at end ms", "x empty", "peak MiB", "RSS MiB", "growth",
        "x file min/med/max");
    for (const int size : sizes) {
        const Figures &row = figures[size];
        std::vector<double> shownRatio, atEndRatio, growthMiB, growthPerFile;
        for (int i = 0; i < runs; ++i) {
            shownRatio.push_back(row.shown[i] / empty.shown[i]);
            atEndRatio.push_back(row.atEnd[i] / empty.shown[i]);
            const double growth = double(row.residentKiB[i] - empty.residentKiB[i]) * 1024.0;
            growthMiB.push_back(growth / 1048576.0);
            if (fileBytes[size] > 0)
                growthPerFile.push_back(growth / double(fileBytes[size]));
        }
        const Spread shown = spreadOf(shownRatio);
        std::printf("%8d %7.1f | %8.1f | %9.1f | %5.2f %5.2f %5.2f | %9.1f %7.2f | %8.1f %8.1f | %8.1f", size,
            double(fileBytes[size]) / 1e6, ChildRuns::median(row.read), ChildRuns::median(row.shown), shown.min,
            shown.median, shown.max, ChildRuns::median(row.atEnd), ChildRuns::median(atEndRatio),
            double(ChildRuns::median(row.peakKiB)) / 1024.0, double(ChildRuns::median(row.residentKiB)) / 1024.0,
            ChildRuns::median(growthMiB));
        if (!growthPerFile.empty()) {
            const Spread perFile = spreadOf(growthPerFile);
            std::printf(" %5.2f %5.2f %5.2f\n", perFile.min, perFile.median, perFile.max);
        } else {
            std::printf("\n");
        }
    }
    std::printf("(ratios per round against the empty conversation of that round; goals at 50k: shown at most 1.50x "
                "the empty conversation, resident growth at most 2x the file)\n");
    return 0;
}
