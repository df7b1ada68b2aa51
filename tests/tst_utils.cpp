/*
 * Tests small helpers for time texts, broadcast streams, scaled delays, object lifetimes, timeouts
 * and reading large files. Several of them promise something about later turns of the event loop,
 * so their tests run the loop before they look at the result. The program has a main() of its own
 * because it plays two roles: normally it runs the tests, but with the probe variable set it only
 * runs the lifetime probe. One of the tests starts this same program again in that second role and
 * reads what it prints.
 */
#include "config/delay_scale.h"
#include "support/event_order.h"
#include "utils/app_lifetime.h"
#include "utils/broadcast_stream.h"
#include "utils/iso_time.h"
#include "utils/large_buffer.h"
#include "utils/lifetime_guard.h"
#include "utils/task_timeout.h"

#include <QProcess>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QTimeZone>
#include <QtTest>

#include <QCoroSignal>
#include <QCoroTimer>

#include <cstdio>

using namespace std::chrono_literals;

namespace {
// Set in the environment of a child run of this test: it gives an object to
// the application's lifetime, ends the application and prints whether the
// application object was still whole when the object ended.
constexpr char kLifetimeProbeVariable[] = "PALIMO_TEST_APP_LIFETIME_PROBE";
// Printed by the child and compared by the parent, so both sides share this one constant.
constexpr char kEndedWhole[] = "ended while the application was whole";

// Runs in the child process. The flag lives outside the inner block because the block's end
// destroys the application, and the object's destroyed handler still writes to the flag then. The
// object is not deleted here: if it never ended, the flag would stay false and the other sentence
// would be printed. The exit code is 0 either way, so the parent has to read the text.
int probeAppLifetime(int &argc, char *argv[])
{
    bool applicationWhole = false;
    {
        QCoreApplication application(argc, argv);
        auto *object = new QObject;
        QObject::connect(
            object, &QObject::destroyed, [&] { applicationWhole = QCoreApplication::instance() != nullptr; });
        AppLifetime::adopt(object);
    }
    std::puts(applicationWhole ? kEndedWhole : "ended after the application pointer was cleared");
    return 0;
}

// A QCoro task starts running when it is called, so this timer is already set before the waiter
// sets its own for the same 0 ms.
QCoro::Task<int> endsOnTheNextTimer()
{
    co_await QCoro::sleepFor(0ms);
    co_return 1;
}

// Counts how often the wait goes on, whether the task's value or the timeout came first. The
// counter is held by reference and has to outlive the coroutine.
QCoro::Task<> waitNoTimeFor(QCoro::Task<int> task, int &ended)
{
    co_await awaitWithTimeout(std::move(task), 0ms);
    ++ended;
}
} // namespace

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void isoParse_data()
    {
        // The values of a row must have exactly the column's type, hence the qint64(0) where a
        // plain 0 would be an int.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("utcMs"); // checked for zoned inputs
        QTest::addColumn<bool>("local");

        const qint64 base = QDateTime(QDate(2024, 5, 1), QTime(8, 30), QTimeZone::utc()).toMSecsSinceEpoch();
        QTest::newRow("Z") << "2024-05-01T08:30:00Z" << true << base << false;
        QTest::newRow("lower z") << "2024-05-01T08:30:00z" << true << base << false;
        QTest::newRow("millis Z") << "2024-05-01T08:30:00.123Z" << true << base + 123 << false;
        // Digits beyond the milliseconds are cut off, not rounded: .123999 gives 123, not 124.
        QTest::newRow("micros truncated") << "2024-05-01T08:30:00.123999Z" << true << base + 123 << false;
        // The fraction is a decimal part, not a count of milliseconds: .5 is 500 ms.
        QTest::newRow("one fraction digit") << "2024-05-01T08:30:00.5Z" << true << base + 500 << false;
        // The offset is subtracted to reach UTC: 16:30 at +08:00 is 08:30, and below 03:30 at -05
        // is 08:30 as well.
        QTest::newRow("+08:00") << "2024-05-01T16:30:00+08:00" << true << base << false;
        QTest::newRow("+0800") << "2024-05-01T16:30:00+0800" << true << base << false;
        QTest::newRow("-05") << "2024-05-01T03:30:00-05" << true << base << false;
        QTest::newRow("space separator") << "2024-05-01 08:30:00Z" << true << base << false;
        QTest::newRow("no zone is local") << "2024-05-01T08:30:00.000" << true << qint64(0) << true;
        QTest::newRow("date only is local midnight") << "2024-05-01" << true << qint64(0) << true;
        QTest::newRow("empty") << "" << false << qint64(0) << false;
        QTest::newRow("garbage") << "yesterday" << false << qint64(0) << false;
        QTest::newRow("month 13") << "2024-13-01T00:00:00Z" << false << qint64(0) << false;
        QTest::newRow("hour 25") << "2024-05-01T25:00:00Z" << false << qint64(0) << false;
        QTest::newRow("trailing junk") << "2024-05-01T08:30:00Zjunk" << false << qint64(0) << false;
        // Well formed, but no day of the calendar: it must be refused, not moved on to March.
        QTest::newRow("30 February") << "2024-02-30T08:30:00Z" << false << qint64(0) << false;
        QTest::newRow("second 60") << "2024-05-01T08:30:60Z" << false << qint64(0) << false;
        QTest::newRow("offset hour 24") << "2024-05-01T08:30:00+24:00" << false << qint64(0) << false;
        QTest::newRow("fraction without digits") << "2024-05-01T08:30:00.Z" << false << qint64(0) << false;
        // One millisecond before the epoch is -1, a valid time, so a negative number can't serve
        // as a sign of failure.
        QTest::newRow("before 1970") << "1969-12-31T23:59:59.999Z" << true << qint64(-1) << false;
    }

    void isoParse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(qint64, utcMs);
        QFETCH(bool, local);
        const auto parsed = IsoTime::parse(text);
        QCOMPARE(parsed.has_value(), valid);
        // The epoch form reads every text as parse() does.
        QCOMPARE(IsoTime::toMSecsSinceEpoch(text),
            parsed ? std::optional(parsed->toMSecsSinceEpoch()) : std::optional<qint64>());
        // An invalid text leaves an empty optional, which must not be dereferenced below.
        if (!valid)
            return;
        // The instant of a local time depends on the machine's time zone, so only the kind of time
        // is checked.
        if (local)
            QCOMPARE(parsed->timeSpec(), Qt::LocalTime);
        else
            QCOMPARE(parsed->toMSecsSinceEpoch(), utcMs);
    }

    void isoWriteRoundTrips()
    {
        const QDateTime time = QDateTime(QDate(2024, 5, 1), QTime(8, 30, 1, 42), QTimeZone::utc());
        // The milliseconds are padded to three digits: 42 is written as .042.
        QCOMPARE(IsoTime::toUtcString(time), "2024-05-01T08:30:01.042Z");
        QCOMPARE(IsoTime::parse(IsoTime::toUtcString(time))->toMSecsSinceEpoch(), time.toMSecsSinceEpoch());

        const QString local = IsoTime::toLocalString(time);
        // The local form carries no zone. A minus sign can't be looked for in the same way, since
        // the date itself has hyphens.
        QVERIFY(!local.endsWith('Z') && !local.contains('+'));
        QCOMPARE(IsoTime::parse(local)->toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
    }

    void broadcastDeliversLaterToCurrentListeners()
    {
        // A value goes to those who listen when it is published: the second listener joins after 1
        // and gets only 2. By the time the first list is complete the second must be too, as it is
        // compared without a wait.
        BroadcastStream<int> stream;
        QObject context;
        QList<int> first, second;

        stream.publish(0); // nobody listens: lost
        auto a = stream.listen(&context, [&](const int &v) { first.append(v); });
        stream.publish(1);
        QVERIFY(first.isEmpty()); // never synchronously
        auto b = stream.listen(&context, [&](const int &v) { second.append(v); });
        stream.publish(2);
        QTRY_COMPARE(first, (QList<int> { 1, 2 }));
        QCOMPARE(second, QList<int> { 2 });

        a.cancel();
        stream.publish(3);
        QTRY_COMPARE(second, (QList<int> { 2, 3 }));
        b = {}; // replacing a subscription cancels it
        stream.publish(4);
        // That nothing arrives can't be waited for, so the queued calls are run before the lists
        // are compared.
        EventOrder::runQueuedCalls();
        QCOMPARE(first, (QList<int> { 1, 2 }));
        QCOMPARE(second, (QList<int> { 2, 3 }));
    }

    void broadcastCancelBeforeDeliveryAndClose()
    {
        BroadcastStream<QString> stream;
        QList<QString> seen;
        {
            QObject context;
            // Two ways to lose a value that is already queued: here the listener's context and
            // subscription go before delivery, and below the stream closes before it.
            auto sub = stream.listen(&context, [&](const QString &v) { seen.append(v); });
            stream.publish("pending");
        } // context and subscription gone before the next turn
        auto *context = new QObject;
        auto sub = stream.listen(context, [&](const QString &v) { seen.append(v); });
        stream.publish("x");
        stream.close();
        stream.publish("after close");
        EventOrder::runQueuedCalls();
        QVERIFY(seen.isEmpty());
        // A closed stream still accepts the call to listen(), but the subscription it returns is
        // inactive.
        QVERIFY(!stream.listen(context, [](const QString &) {}).isActive());
        delete context;
    }

    void delayScale()
    {
        QCOMPARE(DelayScale::scaled(3000ms), 3000ms);
        // At 0.01, 3000 ms becomes 30 ms. 10 ms would be 0.1 ms and is raised to 1 ms, while 0
        // stays 0, so a real delay never turns into none.
        DelayScale::setFactorForTesting(0.01);
        QCOMPARE(DelayScale::scaled(3000ms), 30ms);
        QCOMPARE(DelayScale::scaled(10ms), 1ms);
        QCOMPARE(DelayScale::scaled(0ms), 0ms);
        // The factor is not tied to an object, so it is put back for the tests that follow.
        DelayScale::setFactorForTesting(1.0);
        QCOMPARE(DelayScale::scaledMs(600000), 600000);
    }

    // A task that ends in the same turn of the event loop as the wait runs
    // out: the waiter goes on once, and nothing of it is touched after its end.
    void aWaitThatRunsOutAsTheTaskEndsGoesOnOnce()
    {
        int ended = 0;
        // A second resume in a round would push the counter past the round's number, and the
        // comparison would then fail. The posted events are sent after each round to bring out
        // such a late resume.
        for (int round = 1; round <= 20; ++round) {
            waitNoTimeFor(endsOnTheNextTimer(), ended);
            QTRY_COMPARE(ended, round);
            QCoreApplication::sendPostedEvents();
        }
        QCoreApplication::sendPostedEvents();
        QCOMPARE(ended, 20);
    }

    // An app-wide object ends before Qt clears its application pointer, so a
    // network thread it owns never dispatches an event while that pointer is cleared.
    void appWideObjectsEndWhileTheApplicationIsWhole()
    {
        // The child's environment replaces the inherited one as a whole, so it starts from a copy
        // of this process's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kLifetimeProbeVariable, "1");
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        // A sanitizer build's start on a busy machine can take well over 10 s.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray(kEndedWhole));
    }

    void lifetimeGuardAnswersAfterAWait_data()
    {
        QTest::addColumn<bool>("endsDuringWait");
        QTest::newRow("the object lives on") << false;
        QTest::newRow("the object ends during the wait") << true;
    }

    // A coroutine that waits reaches its object through the guard only while
    // the object lives.
    void lifetimeGuardAnswersAfterAWait()
    {
        QFETCH(bool, endsDuringWait);
        auto object = std::make_unique<QObject>();
        object->setObjectName(QStringLiteral("watched"));
        QObject wake;
        std::optional<QString> seen; // the object's name after the wait, empty once it ended
        // The lambda captures nothing and gets its state as parameters. Parameters are kept in the
        // coroutine's frame, while captures would live in the closure, a temporary that is gone at
        // the end of this statement, before the coroutine resumes.
        [](LifetimeGuard<QObject> guard, QObject *wake, std::optional<QString> *seen) -> QCoro::Task<> {
            co_await qCoro(wake, &QObject::objectNameChanged);
            *seen = guard ? guard->objectName() : QString();
        }(LifetimeGuard(object.get()), &wake, &seen);
        if (endsDuringWait)
            object.reset();
        // The coroutine already waits for this signal, because it ran up to its co_await when it
        // was called. The object has to be reset before this line, or it would not end during the
        // wait.
        wake.setObjectName(QStringLiteral("resume")); // the coroutine resumes in a later turn
        QTRY_VERIFY(seen);
        QCOMPARE(*seen, endsDuringWait ? QString() : QStringLiteral("watched"));
    }

    void largeBufferReadsTheWholeFile_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<bool>("pool");
        // The sizes lie around multiples of 4 MiB: one byte less, exactly two of them, and two
        // with 1 MiB and 123 bytes more.
        const qint64 mib = 1024 * 1024;
        QTest::newRow("small") << qint64(1000) << qint64(0) << true;
        QTest::newRow("just below large") << 4 * mib - 1 << qint64(0) << true;
        QTest::newRow("parts, the last one short") << 9 * mib + 123 << qint64(0) << true;
        QTest::newRow("parts, all whole") << 8 * mib << qint64(0) << true;
        QTest::newRow("in order, no pool") << 9 * mib + 123 << qint64(0) << false;
        QTest::newRow("from a later position") << 9 * mib + 123 << qint64(5) << true;
    }

    // Every byte lands at its place whichever way the file is read, and a
    // read starts where the file stands.
    void largeBufferReadsTheWholeFile()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, from);
        QFETCH(bool, pool);
        // Left uninitialised because the loop below sets every byte.
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char((i * 7919) >> 9 ^ i); // no two parts alike
        QTemporaryFile file;
        QVERIFY(file.open());
        QCOMPARE(file.write(bytes), size);
        QVERIFY(file.seek(from));
        QThreadPool workers;
        // Without a pool the file is read in order; both ways must give the same bytes.
        const std::optional<QByteArray> read = LargeBuffer::readAll(file, pool ? &workers : nullptr);
        QVERIFY(read);
        // Only the bytes from the file's position on are returned: from 5, the result is 5 bytes
        // shorter than the file.
        QCOMPARE(read->size(), size - from);
        QVERIFY(*read == bytes.mid(from));
        // The caller's file must end up at its end, also when the pool did the reading.
        QVERIFY(file.atEnd());
    }
};

int main(int argc, char *argv[])
{
    // Has to come before the application below is made: the probe creates one itself, only one may
    // exist at a time, and its end is what the probe observes.
    if (qEnvironmentVariableIsSet(kLifetimeProbeVariable))
        return probeAppLifetime(argc, argv);
    QCoreApplication application(argc, argv);
    TestUtils test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_utils.moc"
