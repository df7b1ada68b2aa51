// libFuzzer target for the polling transport's HTTP answer reader. The first
// byte sets the size of the pieces the rest is fed in, the second the body's
// bound; the answer read in pieces must come out as the answer read whole,
// within its bounds, before and after the connection's close.

#include "net/http_response_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Reading
{
    explicit Reading(qint64 bound)
        : reader(bound)
    { }
    HttpResponseReader reader;
    qsizetype consumed = 0;
};

void checkSame(Reading &whole, Reading &pieces, qint64 bound)
{
    check(whole.reader.state() == pieces.reader.state());
    check(whole.reader.error() == pieces.reader.error());
    check(whole.reader.keepsConnection() == pieces.reader.keepsConnection());
    // After a failure the connection is dropped: what was taken of it no longer matters.
    if (whole.reader.state() == HttpResponseReader::State::Failed)
        return;
    check(whole.consumed == pieces.consumed);
    check(whole.reader.status() == pieces.reader.status());
    check(whole.reader.reasonPhrase() == pieces.reader.reasonPhrase());
    if (whole.reader.state() == HttpResponseReader::State::Complete) {
        const QByteArray body = whole.reader.takeBody();
        check(body.size() <= bound);
        check(body == pieces.reader.takeBody());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype piece = 1 + data[0] % 16;
    const qint64 bound = data[1];
    const QByteArrayView answer(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    Reading whole(bound);
    whole.consumed = whole.reader.feed(answer);
    check(whole.consumed <= answer.size());
    Reading pieces(bound);
    for (qsizetype at = 0; at < answer.size(); at += piece)
        pieces.consumed += pieces.reader.feed(answer.sliced(at, std::min(piece, answer.size() - at)));
    // Only a finished answer leaves bytes unread.
    check(whole.consumed == answer.size() || whole.reader.state() != HttpResponseReader::State::Reading);
    checkSame(whole, pieces, bound);

    whole.reader.connectionClosed();
    pieces.reader.connectionClosed();
    check(whole.reader.state() != HttpResponseReader::State::Reading);
    checkSame(whole, pieces, bound);
    return 0;
}
