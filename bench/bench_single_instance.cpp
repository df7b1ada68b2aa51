// What a hostile later launch costs the running instance on the single-instance
// socket: one message with 10,000 links, and 400 MiB after a valid first line.
// For each: the answer, how long it took, the instance's peak resident growth
// and the event loop's longest stall (a 16 ms timer, as a window would feel it).

#include "platform/launch_request.h"
#include "platform/single_instance.h"
#include "process_memory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {
struct Figures
{
    QByteArray answer;
    double answerMs = 0;
    qint64 sentMiB = 0; // of what followed the first line
    qint64 peakGrowthKiB = 0;
    qint64 longestStallMs = 0;
    int requests = 0;
};

// Sends `line`, then up to `trailingMiB` MiB, from a worker, as a blocking
// later launch would; the instance answers from this thread's event loop.
Figures handOff(SingleInstance &instance, const QString &name, const QByteArray &line, qint64 trailingMiB)
{
    Figures figures;
    QMetaObject::Connection taken = QObject::connect(
        &instance, &SingleInstance::requestReceived, [&figures](const LaunchRequest &) { ++figures.requests; });
    QElapsedTimer sinceTick;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout,
        [&] { figures.longestStallMs = std::max(figures.longestStallMs, sinceTick.restart()); });
    resetPeak();
    const qint64 before = statusKiB("VmRSS");
    sinceTick.start();
    tick.start(16);
    QElapsedTimer clock;
    clock.start();
    QThread *sender = QThread::create([&] {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(5000))
            return;
        socket.write(line);
        const QByteArray chunk(1 << 20, 'y');
        // A hostile sender pushes on without waiting for the answer.
        for (qint64 i = 0; i < trailingMiB && socket.state() == QLocalSocket::ConnectedState; ++i) {
            socket.write(chunk);
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) { }
            if (socket.bytesToWrite() == 0)
                ++figures.sentMiB;
            if (socket.isOpen())
                figures.answer += socket.readAll();
        }
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) { }
        while (!figures.answer.contains('\n') && socket.waitForReadyRead(5000))
            figures.answer += socket.readAll();
        if (socket.isOpen())
            figures.answer += socket.readAll();
        figures.answerMs = double(clock.nsecsElapsed()) / 1e6;
    });
    sender->start();
    while (!sender->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    delete sender;
    // Whatever the instance does with a request it took happens by now.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    figures.peakGrowthKiB = statusKiB("VmHWM") - before;
    QObject::disconnect(taken);
    return figures;
}

void print(const char *what, const Figures &figures)
{
    std::printf("%-34s answer %-9s in %8.1f ms, %3d request(s) taken, peak +%6.1f MiB, longest stall %4lld ms", what,
        figures.answer.trimmed().isEmpty() ? "(closed)" : figures.answer.trimmed().constData(), figures.answerMs,
        figures.requests, double(figures.peakGrowthKiB) / 1024.0, static_cast<long long>(figures.longestStallMs));
    if (figures.sentMiB > 0)
        std::printf(", %lld MiB taken after the line", static_cast<long long>(figures.sentMiB));
    std::printf("\n");
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString name = QDir(dir.path()).filePath("instance");
    SingleInstance instance(name);
    if (instance.claimOrForward({}) != SingleInstance::Role::Primary)
        return 1;

    LaunchRequest manyLinks;
    for (int i = 0; i < 10000; ++i)
        manyLinks.links.append(QUrl(QStringLiteral("palimo://share?text=link%1").arg(i)));
    LaunchRequest oneLink;
    oneLink.links.append(QUrl(QStringLiteral("palimo://share?text=hello")));

    std::printf("single-instance hand-offs (limits: %lld bytes a line, %lld files, %lld links)\n",
        static_cast<long long>(SingleInstance::kMessageLimit), static_cast<long long>(LaunchRequest::kMaxFiles),
        static_cast<long long>(LaunchRequest::kMaxLinks));
    std::printf("anchor, before the bounds: memory grew without bound (1.72 GB and rising; +485 MB), "
                "the window answered after 16.8 s\n");
    print("10,000 links in one message", handOff(instance, name, manyLinks.encode() + '\n', 0));
    print("400 MiB after a valid first line", handOff(instance, name, oneLink.encode() + '\n', 400));
    return 0;
}
