/*
 * Feeds hand-written HTTP/1.x answers to the response reader without any socket and checks what it
 * makes of them. A table gives the bytes and the expected outcome; each row goes through read()
 * several times, cut into pieces of different sizes, with a fresh reader each time. The outcome
 * must not depend on where the cuts fall. A last test looks at the reason phrase and the headers,
 * which the table does not cover.
 */
#include "net/http_response_reader.h"

#include <QtTest>

using State = HttpResponseReader::State;
Q_DECLARE_METATYPE(HttpResponseReader::State)
Q_DECLARE_METATYPE(HttpFailure)

namespace {
// A small bound, so the rows over it stay short.
constexpr qint64 kTestBodyBound = 16;

// What a reader had to show after the last byte, copied out because the reader itself ends with
// read(). The consumed count is the sum over all feed() calls.
struct Outcome
{
    State state;
    int status;
    QByteArray body;
    bool keepsConnection;
    QString error;
    HttpFailure failure;
    qsizetype consumed;
};

// Feeds the bytes in pieces of the given size, as a connection delivers them.
Outcome read(const QByteArray &bytes, qsizetype piece, bool closeAtEnd)
{
    HttpResponseReader reader(kTestBodyBound);
    qsizetype consumed = 0;
    // The last piece may be shorter: 7 bytes in threes go in as 3, 3 and 1. Feeding goes on after
    // the answer has ended, so the sum also shows that later calls take nothing more. The piece
    // size must be above zero unless there are no bytes.
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        consumed += reader.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
    if (closeAtEnd)
        reader.connectionClosed();
    const State state = reader.state();
    return { state, reader.status(), reader.takeBody(), reader.keepsConnection(), reader.error(), reader.failure(),
        consumed };
}
} // namespace

class TestHttpResponseReader : public QObject
{
    Q_OBJECT

private slots:
    // Every row is read whole, one byte at a time and in pieces of three, with the same outcome.
    void readsAnswersFromAnyPieces_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("closeAtEnd");
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("keepsConnection");
        QTest::addColumn<QString>("error");
        QTest::addColumn<HttpFailure>("failure");
        QTest::addColumn<int>("unread"); // bytes after the answer, left for the next one

        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        // The failure given here only fills the column; it is compared in rows that expect
        // State::Failed.
        const auto done = [](const char *name, const QByteArray &bytes, int status, const QByteArray &body, bool keeps,
                              bool close = false, int unread = 0) {
            QTest::newRow(name) << bytes << close << State::Complete << status << body << keeps << QString()
                                << HttpFailure::Malformed << unread;
        };
        // The status of 0 and the empty body are likewise fillers, compared for complete answers
        // alone. That the connection is not kept is checked for failures too.
        const auto failedAs = [](HttpFailure failure, const char *name, const QByteArray &bytes, const QString &error,
                                  bool close = false) {
            QTest::newRow(name) << bytes << close << State::Failed << 0 << QByteArray() << false << error << failure
                                << 0;
        };
        const auto failed = [&failedAs](const char *name, const QByteArray &bytes, const QString &error,
                                bool close = false) { failedAs(HttpFailure::Malformed, name, bytes, error, close); };
        const auto overBound = [&failedAs](const char *name, const QByteArray &bytes, const QString &error) {
            failedAs(HttpFailure::TooLarge, name, bytes, error);
        };
        const auto cutShort = [&failedAs](const char *name, const QByteArray &bytes) {
            failedAs(HttpFailure::Closed, name, bytes, "connection closed before the answer ended", true);
        };
        done("content length", ok + "Content-Length: 5\r\n\r\nhello", 200, "hello", true);
        // The chunks of 5 and 6 bytes join to the 11 bytes of "hello world". Extensions behind a
        // size and the trailer line are read past, and the answer ends at the blank line after the
        // trailer.
        done("chunked, with extensions and trailers",
            ok + "Transfer-Encoding: chunked\r\n\r\n5;name=\"v\"\r\nhello\r\n6 ; x\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
            200, "hello world", true);
        // A 204 has no body whatever its Content-Length says, so it must complete at the blank
        // line instead of waiting for 9 bytes.
        done("204 without a body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "", true);
        done("an empty body", ok + "Content-Length: 0\r\n\r\n", 200, "", true);
        done("bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", true);
        done("no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true);
        // The 17 bytes of the next status line must be left to the caller, which is how a
        // connection can notice that more than its answer came in.
        done("the next answer is left unread", ok + "Content-Length: 2\r\n\r\nok" + ok, 200, "ok", true, false,
            int(ok.size()));
        done("an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", 200, "ok",
            true);
        done(
            "repeated lengths that agree", ok + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true);
        done(
            "Connection: close", ok + "Connection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false);
        done("HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false);
        done("HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", 200,
            "ok", true);
        // The chunks decide the body, "ok", not the length of 3. As the two framings disagree, the
        // connection is not to be kept.
        done("chunks beside a length",
            ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok", false);
        done("a redirect is read as any answer", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 302,
            "", true);
        // The bound is inclusive: 16 bytes pass here, and the row that declares 17 fails.
        done(
            "the whole bound", ok + "Content-Length: 16\r\n\r\n" + QByteArray(16, 'x'), 200, QByteArray(16, 'x'), true);
        // Not complete and not closed, so neither status nor body is compared, only that the
        // reader is still reading, without an error, and does not yet offer the connection for
        // reuse.
        QTest::newRow("the body is still to come")
            << ok + "Content-Length: 9\r\n\r\nso far" << false << State::Reading << 200 << QByteArray() << false
            << QString() << HttpFailure::Malformed << 0;
        done("a folded header line", ok + "X-A: b\r\n \t c \r\nContent-Length: 2\r\n\r\nok", 200, "ok", true);
        done("a folded trailer line", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n",
            200, "ok", true);

        // The value alone has 66560 bytes. The next two rows pass 65536 with many small lines
        // (12000 of 6 bytes, 72000) and many interim answers (3000 of 25 bytes, 75000), so the
        // count must run on across lines and across interim headers.
        overBound("header over the bound", ok + "X-Long: " + QByteArray(65 * 1024, 'a'), "header over 65536 bytes");
        overBound("endless header lines", ok + QByteArray("X: y\r\n").repeated(12000), "header over 65536 bytes");
        overBound("endless interim answers", QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(3000),
            "header over 65536 bytes");
        // Fails on the declared length, before any byte of the body has come.
        overBound("declared body over the bound", ok + "Content-Length: 17\r\n\r\n", "payload over 16 bytes");
        failed("a body ended by the close", ok + "\r\nuntil close", "answer without a length", true);
        // Same error as the row above but without a close: the missing length is reported when the
        // header ends.
        failed("no length, the close still to come", ok + "Connection: close\r\n\r\nso far", "answer without a length");
        // The first chunk of 9 fits; the second would make 18, and is refused on its size line
        // before its data.
        overBound("chunks over the bound", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n",
            "payload over 16 bytes");
        // A valid number that fits 64 bits, so it counts as too large and not as malformed.
        overBound("a chunk size over the bound", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n",
            "payload over 16 bytes");
        failed("other protocol", "HTTP/2 200 OK\r\n\r\n", "malformed status line");
        failed("two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "malformed status line");
        failed("status run into its reason", "HTTP/1.1 200OK\r\n\r\n", "malformed status line");
        failed("not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "malformed status line");
        // Unlike the 100 above, a 101 is not skipped as an interim answer.
        failed("a protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected protocol switch");
        failed("header line without a colon", ok + "Content-Length 5\r\n\r\nhello", "malformed header line");
        failed("space before the colon", ok + "Content-Length : 5\r\n\r\nhello", "malformed header line");
        // A fold continues the line before it, and here there is none. The next row asks the same
        // of trailers.
        failed("a fold before any header line", ok + " X-A: b\r\nContent-Length: 0\r\n\r\n", "malformed header line");
        failed("a fold before any trailer line", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n X: y\r\n\r\n",
            "malformed trailer line");
        failed("control character in a value", ok + "X-A: b\x01\r\n\r\n", "malformed header line");
        failed("negative length", ok + "Content-Length: -5\r\n\r\n", "malformed Content-Length");
        failed("conflicting lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
            "malformed Content-Length");
        failed("conflicting lengths in one header", ok + "Content-Length: 2, 3\r\n\r\nok", "malformed Content-Length");
        failed("chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunk");
        failed("negative chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", "malformed chunk");
        // After the two bytes "ok" a line end is due, and "ay" stands in its place.
        failed("chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n", "malformed chunk");
        failed("trailer line without a colon", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nbad\r\n\r\n",
            "malformed trailer line");
        failed("a coding before the chunks", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
            "unsupported transfer coding");
        failed("a content coding", ok + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok",
            "unsupported content coding");
        cutShort("closed inside the body", ok + "Content-Length: 5\r\n\r\nhel");
        cutShort("closed inside the header", ok + "Content-Len");
    }
    void readsAnswersFromAnyPieces()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closeAtEnd);
        QFETCH(State, state);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, keepsConnection);
        QFETCH(QString, error);
        QFETCH(HttpFailure, failure);
        QFETCH(int, unread);
        // Single bytes put a cut at every position, including between a carriage return and its
        // line feed; threes make pieces that straddle such places.
        for (const qsizetype piece : { bytes.size(), qsizetype(1), qsizetype(3) }) {
            const Outcome outcome = read(bytes, piece, closeAtEnd);
            const QByteArray where = "in pieces of " + QByteArray::number(piece) + ": " + outcome.error.toUtf8();
            QVERIFY2(outcome.state == state, where.constData());
            QVERIFY2(outcome.error == error, where.constData());
            QVERIFY2(state != State::Failed || outcome.failure == failure, where.constData());
            QCOMPARE(outcome.keepsConnection, keepsConnection);
            if (state == State::Complete) {
                QCOMPARE(outcome.status, status);
                QCOMPARE(outcome.body, body);
                // For a complete answer the reader must have taken all the bytes but those
                // belonging to the next one.
                QVERIFY2(outcome.consumed == bytes.size() - unread, where.constData());
            }
        }
    }

    void keepsTheReasonAndHeaders()
    {
        HttpResponseReader reader(kTestBodyBound);
        const QByteArray bytes = "HTTP/1.1 404 Not  Found \r\nX-Name:\t value \r\nX-Folded: one \r\n\t two\r\n  "
                                 "three\r\nContent-Length: 0\r\n\r\n";
        QCOMPARE(reader.feed(bytes), bytes.size());
        QCOMPARE(reader.state(), State::Complete);
        // Space around the phrase is dropped, while the two spaces inside it stay.
        QCOMPARE(reader.reasonPhrase(), "Not  Found");
        QCOMPARE(reader.header("x-name"), "value");
        // Each fold, with the blanks on both sides of it, becomes a single space.
        QCOMPARE(reader.header("X-Folded"), "one two three");
        QCOMPARE(reader.header("Missing"), QByteArray());
        // Once the answer is complete the reader takes nothing more, so one reader serves one
        // answer.
        QCOMPARE(reader.feed("more"), 0);
    }
};

// The reader is driven by direct calls, so these tests need no application object or event loop.
QTEST_APPLESS_MAIN(TestHttpResponseReader)
#include "tst_http_response_reader.moc"
