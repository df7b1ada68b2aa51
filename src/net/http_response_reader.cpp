/*
 * Reads one HTTP/1.x answer from pieces of any size and decides where it ends. feed() drives a
 * state machine: m_step says what the next bytes are, and the line steps collect a whole line
 * through takeLine() before a read function judges it and chooses the next step. beginBody() turns
 * the headers into either a counted body or chunks, and both draw on m_remaining. Reading ends
 * through complete() or fail(), after which feed() takes nothing more. Its return value is how
 * HttpConnection learns of bytes beyond the answer.
 */
#include "net/http_response_reader.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {
// The characters of a header name (a token).
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// A line of the header or trailer section that continues the one before it.
bool isFold(QByteArrayView line)
{
    return !line.isEmpty() && (line.front() == ' ' || line.front() == '\t');
}

// A value may hold any visible character, spaces and tabs, but no other control character.
bool isFieldValue(QByteArrayView text)
{
    // The cast keeps bytes from 0x80 up out of the control range where char is signed. A carriage
    // return inside a line is refused here, as takeLine() strips just the one before the line
    // feed.
    return std::none_of(text.begin(), text.end(), [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// Strips space and tab alone, where QByteArray::trimmed() would also take other control
// characters.
QByteArray trimmedSpace(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text.toByteArray();
}

// Decimal digits only, below what a 64-bit count holds.
std::optional<qint64> parseLength(QByteArrayView text)
{
    // Eighteen nines still fit in a qint64, so the sum below cannot overflow. Leading zeros count
    // towards the limit, and a sign is refused as a non-digit.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The comma-separated elements of a header's values, trimmed and lowercased.
QList<QByteArray> listElements(const QList<QByteArray> &values)
{
    QList<QByteArray> elements;
    for (const QByteArray &value : values) {
        for (const QByteArray &element : value.split(',')) {
            const QByteArray trimmed = trimmedSpace(element).toLower();
            // Empty elements are dropped, so "close, ,TE" gives "close" and "te".
            if (!trimmed.isEmpty())
                elements.append(trimmed);
        }
    }
    return elements;
}
} // namespace

HttpResponseReader::HttpResponseReader(qint64 maxBodyBytes)
    : m_maxBodyBytes(maxBodyBytes)
{ }

QByteArray HttpResponseReader::header(QByteArrayView name) const
{
    // The first field of that name wins; a missing field and an empty one both give an empty
    // array.
    for (const auto &[headerName, value] : m_headers) {
        if (headerName.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

qsizetype HttpResponseReader::feed(QByteArrayView bytes)
{
    const qsizetype offered = bytes.size();
    if (m_state != State::Reading)
        return 0;
    QByteArray line;
    // Each pass either takes bytes or fails, so the loop ends. A partial line is kept in m_line
    // and leaves the view empty until the next call.
    while (m_state == State::Reading && !bytes.isEmpty()) {
        switch (m_step) {
        case Step::StatusLine:
        case Step::Headers:
            if (!takeSectionLine(bytes, m_headBytes, &line))
                break;
            if (m_step == Step::StatusLine)
                readStatusLine(line);
            else if (!line.isEmpty())
                readHeaderLine(line);
            else
                beginBody();
            break;
        case Step::Body:
            takeBodyBytes(bytes);
            if (m_remaining == 0)
                complete();
            break;
        // Chunks go round three steps: for "5", "hello", "0" and an empty line, ChunkSize sets
        // m_remaining to 5, ChunkData takes "hello", ChunkEnd takes its line end, then the size 0
        // leads to Trailers and the empty line completes the answer.
        case Step::ChunkSize:
            if (takeLine(bytes, kMaxHeaderBytes, &line))
                readChunkSize(line);
            break;
        case Step::ChunkData:
            takeBodyBytes(bytes);
            if (m_remaining == 0)
                m_step = Step::ChunkEnd;
            break;
        case Step::ChunkEnd:
            // Two bytes are room for the line end alone, so data running past its stated size
            // fails without waiting for a line feed.
            if (!takeLine(bytes, 2, &line))
                break;
            if (line.isEmpty())
                m_step = Step::ChunkSize;
            else
                fail(HttpFailure::Malformed, QStringLiteral("malformed chunk"));
            break;
        case Step::Trailers:
            if (!takeSectionLine(bytes, m_trailerBytes, &line))
                break;
            if (line.isEmpty())
                complete();
            else
                readTrailerLine(line);
            break;
        }
    }
    return offered - bytes.size();
}

// The count carries over from line to line, so many short lines use up the bound just as one long
// line does. Headers and trailers have a counter each.
bool HttpResponseReader::takeSectionLine(QByteArrayView &bytes, qsizetype &sectionBytes, QByteArray *line)
{
    const qsizetype before = bytes.size();
    const bool whole = takeLine(bytes, kMaxHeaderBytes - sectionBytes, line);
    sectionBytes += before - bytes.size();
    return whole;
}

// Returns true once a line feed has come, with the line end removed. Otherwise it stores what
// there is: "HTTP/1.1 2" waits in m_line until "00 OK" and its line end arrive. False also means
// failure, so callers must leave their step at once.
bool HttpResponseReader::takeLine(QByteArrayView &bytes, qsizetype budget, QByteArray *line)
{
    const qsizetype end = bytes.indexOf('\n');
    const qsizetype taken = end < 0 ? bytes.size() : end + 1;
    // Checked before appending, so m_line never grows past the budget however long a line feed
    // stays away.
    if (m_line.size() + taken > budget) {
        if (m_step == Step::ChunkSize || m_step == Step::ChunkEnd)
            fail(HttpFailure::Malformed, QStringLiteral("malformed chunk"));
        else
            fail(HttpFailure::TooLarge, QStringLiteral("header over %1 bytes").arg(kMaxHeaderBytes));
        return false;
    }
    m_line.append(bytes.first(taken));
    bytes = bytes.sliced(taken);
    if (end < 0)
        return false;
    *line = std::exchange(m_line, {});
    // The line feed goes first, then one carriage return if present; a bare line feed also ends a
    // line.
    line->chop(1);
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

void HttpResponseReader::readStatusLine(const QByteArray &line)
{
    // HTTP/1.x SP three digits [SP reason]
    const QByteArrayView view(line);
    // The size test guards the fixed positions read here and below: "HTTP/1.1 200" is exactly 12
    // characters, with the version digit at 7 and the code from 9 to 11.
    const bool versionOk = view.startsWith("HTTP/1.") && view.size() >= 12 && view.at(7) >= '0' && view.at(7) <= '9'
        && view.at(8) == ' ';
    const QByteArrayView code = versionOk ? view.sliced(9, 3) : QByteArrayView();
    const bool codeOk = code.size() == 3 && code.at(0) >= '1' && code.at(0) <= '5' && code.at(1) >= '0'
        && code.at(1) <= '9' && code.at(2) >= '0' && code.at(2) <= '9';
    // The reason may be missing along with its space, but "HTTP/1.1 2000" is refused, since
    // position 12 holds a digit.
    if (!codeOk || (view.size() > 12 && view.at(12) != ' ') || !isFieldValue(view)) {
        fail(HttpFailure::Malformed, QStringLiteral("malformed status line"));
        return;
    }
    m_status = code.toInt();
    m_http10 = view.at(7) == '0';
    m_reason = trimmedSpace(view.sliced(12));
    m_step = Step::Headers;
}

void HttpResponseReader::readHeaderLine(const QByteArray &line)
{
    // A line that begins with a space or a tab continues the field before it
    // (an obsolete fold), and the fold stands for one space (RFC 9112, 5.2).
    if (isFold(line)) {
        if (m_headers.isEmpty() || !isFieldValue(line)) {
            fail(HttpFailure::Malformed, QStringLiteral("malformed header line"));
            return;
        }
        QByteArray &value = m_headers.last().second;
        // The outer trim matters when the field began empty: "X:" followed by a folded "a" gives
        // "a", not " a".
        value = trimmedSpace(value + ' ' + trimmedSpace(line));
        return;
    }
    // No space before the colon.
    const qsizetype colon = line.indexOf(':');
    // Zero means an empty name, and a negative value no colon at all. Since a token holds no
    // space, "Content-Length : 5" is refused.
    if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)) || !isFieldValue(line)) {
        fail(HttpFailure::Malformed, QStringLiteral("malformed header line"));
        return;
    }
    m_headers.append({ line.first(colon), trimmedSpace(QByteArrayView(line).sliced(colon + 1)) });
}

void HttpResponseReader::readTrailerLine(const QByteArray &line)
{
    // Trailers are checked like headers but not kept: nothing here needs them.
    const qsizetype colon = line.indexOf(':');
    const bool field = colon > 0 && isToken(QByteArrayView(line).first(colon));
    // A fold needs a trailer field before it, as in the header section.
    if (!(field || (isFold(line) && m_trailerFieldOpen)) || !isFieldValue(line)) {
        fail(HttpFailure::Malformed, QStringLiteral("malformed trailer line"));
        return;
    }
    m_trailerFieldOpen = true;
}

// Runs at the empty line after the headers. The order of the tests counts: interim answers first,
// then statuses that have no body, then chunks, and a plain length last.
void HttpResponseReader::beginBody()
{
    // An interim answer (100 Continue and the like) is passed over; the bound
    // on the header section covers every one of them together.
    if (m_status >= 100 && m_status < 200 && m_status != 101) {
        // Fields of the interim answer must not mix with those of the final one, where a stale
        // length would misplace the body's end.
        m_headers.clear();
        m_step = Step::StatusLine;
        return;
    }
    if (m_status == 101) {
        fail(HttpFailure::Malformed, QStringLiteral("unexpected protocol switch"));
        return;
    }
    QList<QByteArray> lengths;
    QList<QByteArray> transferCodings;
    QList<QByteArray> contentCodings;
    QList<QByteArray> connection;
    for (const auto &[name, value] : m_headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            lengths.append(value);
        else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            transferCodings.append(value);
        else if (name.compare("Content-Encoding", Qt::CaseInsensitive) == 0)
            contentCodings.append(value);
        else if (name.compare("Connection", Qt::CaseInsensitive) == 0)
            connection.append(value);
    }
    const QList<QByteArray> connectionOptions = listElements(connection);
    // HTTP/1.0 closes unless told to keep the connection; later versions keep it unless told to
    // close. listElements() has lowercased the options, so "Close" matches too.
    m_keepAlive = m_http10 ? connectionOptions.contains("keep-alive") : !connectionOptions.contains("close");
    // No encoding is asked for, so none is decoded.
    for (const QByteArray &coding : listElements(contentCodings)) {
        if (coding != "identity") {
            fail(HttpFailure::Malformed, QStringLiteral("unsupported content coding"));
            return;
        }
    }

    // These end at their headers whatever length they state. Tested later, a 304 with a length of
    // 500 would wait for a body that never comes, and a 204 without one would fail.
    if (m_status == 204 || m_status == 304) {
        complete();
        return;
    }
    const QList<QByteArray> codings = listElements(transferCodings);
    // Asks whether the field was present, not whether it had elements, so an empty
    // Transfer-Encoding is refused instead of falling through to the length.
    if (!transferCodings.isEmpty()) {
        if (codings != QList<QByteArray> { "chunked" }) {
            fail(HttpFailure::Malformed, QStringLiteral("unsupported transfer coding"));
            return;
        }
        // A length beside the chunks is ignored, and the connection not trusted for another request.
        m_keepAlive = m_keepAlive && lengths.isEmpty();
        m_step = Step::ChunkSize;
        return;
    }
    // Such a body would run until the close, and a cut-off one could not be told from a whole one.
    if (lengths.isEmpty()) {
        fail(HttpFailure::Malformed, QStringLiteral("answer without a length"));
        return;
    }
    // Repeated lengths must all agree, or the body's end is unknown.
    std::optional<qint64> length;
    for (const QByteArray &value : lengths) {
        // "5, 5" counts as 5, while "5, 6" fails. "5," fails as well, because the empty element is
        // parsed here and not dropped.
        for (const QByteArray &element : value.split(',')) {
            const auto parsed = parseLength(trimmedSpace(element));
            if (!parsed || (length && *length != *parsed)) {
                fail(HttpFailure::Malformed, QStringLiteral("malformed Content-Length"));
                return;
            }
            length = parsed;
        }
    }
    if (*length > m_maxBodyBytes) {
        failOverBound();
        return;
    }
    m_remaining = *length;
    m_step = Step::Body;
    // feed() stops when its bytes run out, so an empty body has to be completed here; otherwise
    // the answer would hang until more input came.
    if (m_remaining == 0)
        complete();
}

void HttpResponseReader::readChunkSize(const QByteArray &line)
{
    // Hex digits, then maybe extensions after a semicolon, which are passed over.
    qsizetype end = line.indexOf(';');
    const QByteArray size = trimmedSpace(QByteArrayView(line).first(end < 0 ? line.size() : end));
    // Fifteen hex digits are 60 bits, which a qint64 holds without overflow.
    const bool hex = !size.isEmpty() && size.size() <= 15
        && std::all_of(size.begin(), size.end(), [](char c) { return std::isxdigit(uchar(c)); });
    if (!hex || !isFieldValue(line)) {
        fail(HttpFailure::Malformed, QStringLiteral("malformed chunk"));
        return;
    }
    m_remaining = size.toLongLong(nullptr, 16);
    // Subtracting avoids the overflow that adding could bring. With a bound of 100 and 90 bytes
    // held, a chunk of "a" (10) fits and "b" (11) fails before its data is read.
    if (m_remaining > m_maxBodyBytes - m_body.size()) {
        failOverBound();
        return;
    }
    m_step = m_remaining == 0 ? Step::Trailers : Step::ChunkData;
}

// Takes no more than is due and leaves the rest in the view for the next step. With 10 remaining,
// a piece of 4 leaves 6; a following piece of 9 gives 6 and keeps 3.
void HttpResponseReader::takeBodyBytes(QByteArrayView &bytes)
{
    // The length or the chunk's size was held to the bound when it was read.
    const qsizetype taken = qsizetype(std::min<qint64>(m_remaining, bytes.size()));
    m_body.append(bytes.first(taken));
    bytes = bytes.sliced(taken);
    m_remaining -= taken;
}

void HttpResponseReader::connectionClosed()
{
    // An accepted body always has a stated end, so a close while still reading means a truncated
    // answer. An outcome already reached stands.
    if (m_state == State::Reading)
        fail(HttpFailure::Closed, QStringLiteral("connection closed before the answer ended"));
}

void HttpResponseReader::complete()
{
    m_state = State::Complete;
}

void HttpResponseReader::failOverBound()
{
    fail(HttpFailure::TooLarge, QStringLiteral("payload over %1 bytes").arg(m_maxBodyBytes));
}

void HttpResponseReader::fail(HttpFailure failure, const QString &error)
{
    m_state = State::Failed;
    m_failure = failure;
    m_error = error;
    // A failed answer keeps no partial body or line.
    m_body.clear();
    m_line.clear();
}
