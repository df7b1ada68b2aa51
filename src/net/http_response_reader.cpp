#include "net/http_response_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>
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

// A value may hold any visible character, spaces and tabs, but no other control character.
bool isFieldValue(QByteArrayView text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7f; });
}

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
    m_started = m_started || !bytes.isEmpty();
    QByteArray line;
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
            takeBodyBytes(bytes, m_remaining);
            if (m_state == State::Reading && m_remaining == 0)
                complete();
            break;
        case Step::BodyToClose:
            takeBodyBytes(bytes, std::numeric_limits<qint64>::max());
            break;
        case Step::ChunkSize:
            if (takeLine(bytes, kMaxHeaderBytes, &line))
                readChunkSize(line);
            break;
        case Step::ChunkData:
            takeBodyBytes(bytes, m_remaining);
            if (m_state == State::Reading && m_remaining == 0)
                m_step = Step::ChunkEnd;
            break;
        case Step::ChunkEnd:
            if (!takeLine(bytes, 2, &line))
                break;
            if (line.isEmpty())
                m_step = Step::ChunkSize;
            else
                fail(QStringLiteral("malformed chunk"));
            break;
        case Step::Trailers:
            if (!takeSectionLine(bytes, m_trailerBytes, &line))
                break;
            // Trailers are checked like headers but not kept: nothing here needs them.
            if (line.isEmpty())
                complete();
            else if (line.indexOf(':') <= 0 || !isToken(QByteArrayView(line).first(line.indexOf(':'))))
                fail(QStringLiteral("malformed trailer line"));
            break;
        }
    }
    return offered - bytes.size();
}

bool HttpResponseReader::takeSectionLine(QByteArrayView &bytes, qsizetype &sectionBytes, QByteArray *line)
{
    const qsizetype before = bytes.size();
    const bool whole = takeLine(bytes, kMaxHeaderBytes - sectionBytes, line);
    sectionBytes += before - bytes.size();
    return whole;
}

bool HttpResponseReader::takeLine(QByteArrayView &bytes, qsizetype budget, QByteArray *line)
{
    const qsizetype end = bytes.indexOf('\n');
    const qsizetype taken = end < 0 ? bytes.size() : end + 1;
    if (m_line.size() + taken > budget) {
        fail(m_step == Step::ChunkSize || m_step == Step::ChunkEnd
                ? QStringLiteral("malformed chunk")
                : QStringLiteral("header over %1 bytes").arg(kMaxHeaderBytes));
        return false;
    }
    m_line.append(bytes.first(taken));
    bytes = bytes.sliced(taken);
    if (end < 0)
        return false;
    *line = std::exchange(m_line, {});
    line->chop(1);
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

void HttpResponseReader::readStatusLine(const QByteArray &line)
{
    // HTTP/1.x SP three digits [SP reason]
    const QByteArrayView view(line);
    const bool versionOk = view.startsWith("HTTP/1.") && view.size() >= 12 && view.at(7) >= '0' && view.at(7) <= '9'
        && view.at(8) == ' ';
    const QByteArrayView code = versionOk ? view.sliced(9, 3) : QByteArrayView();
    const bool codeOk = code.size() == 3 && code.at(0) >= '1' && code.at(0) <= '5' && code.at(1) >= '0'
        && code.at(1) <= '9' && code.at(2) >= '0' && code.at(2) <= '9';
    if (!codeOk || (view.size() > 12 && view.at(12) != ' ') || !isFieldValue(view)) {
        fail(QStringLiteral("malformed status line"));
        return;
    }
    m_status = code.toInt();
    m_http10 = view.at(7) == '0';
    m_reason = trimmedSpace(view.sliced(12));
    m_step = Step::Headers;
}

void HttpResponseReader::readHeaderLine(const QByteArray &line)
{
    // No space before the colon, and no folded continuation line.
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)) || !isFieldValue(line)) {
        fail(QStringLiteral("malformed header line"));
        return;
    }
    m_headers.append({ line.first(colon), trimmedSpace(QByteArrayView(line).sliced(colon + 1)) });
}

void HttpResponseReader::beginBody()
{
    // An interim answer (100 Continue and the like) is passed over; the bound
    // on the header section covers every one of them together.
    if (m_status >= 100 && m_status < 200 && m_status != 101) {
        m_headers.clear();
        m_step = Step::StatusLine;
        return;
    }
    if (m_status == 101) {
        fail(QStringLiteral("unexpected protocol switch"));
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
    m_keepAlive = m_http10 ? connectionOptions.contains("keep-alive") : !connectionOptions.contains("close");
    // No encoding is asked for, so none is decoded.
    for (const QByteArray &coding : listElements(contentCodings)) {
        if (coding != "identity") {
            fail(QStringLiteral("unsupported content coding"));
            return;
        }
    }

    if (m_status == 204 || m_status == 304) {
        complete();
        return;
    }
    const QList<QByteArray> codings = listElements(transferCodings);
    if (!transferCodings.isEmpty()) {
        if (codings != QList<QByteArray> { "chunked" }) {
            fail(QStringLiteral("unsupported transfer coding"));
            return;
        }
        // A length beside the chunks is ignored, and the connection not trusted for another request.
        m_keepAlive = m_keepAlive && lengths.isEmpty();
        m_step = Step::ChunkSize;
        return;
    }
    if (lengths.isEmpty()) {
        m_keepAlive = false;
        m_step = Step::BodyToClose;
        return;
    }
    // Repeated lengths must all agree, or the body's end is unknown.
    std::optional<qint64> length;
    for (const QByteArray &value : lengths) {
        for (const QByteArray &element : value.split(',')) {
            const auto parsed = parseLength(trimmedSpace(element));
            if (!parsed || (length && *length != *parsed)) {
                fail(QStringLiteral("malformed Content-Length"));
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
    if (m_remaining == 0)
        complete();
}

void HttpResponseReader::readChunkSize(const QByteArray &line)
{
    // Hex digits, then maybe extensions after a semicolon, which are passed over.
    qsizetype end = line.indexOf(';');
    const QByteArray size = trimmedSpace(QByteArrayView(line).first(end < 0 ? line.size() : end));
    const bool hex = !size.isEmpty() && size.size() <= 15
        && std::all_of(size.begin(), size.end(), [](char c) { return std::isxdigit(uchar(c)); });
    if (!hex || !isFieldValue(line)) {
        fail(QStringLiteral("malformed chunk"));
        return;
    }
    m_remaining = size.toLongLong(nullptr, 16);
    if (m_remaining > m_maxBodyBytes - m_body.size()) {
        failOverBound();
        return;
    }
    m_step = m_remaining == 0 ? Step::Trailers : Step::ChunkData;
}

void HttpResponseReader::takeBodyBytes(QByteArrayView &bytes, qint64 most)
{
    const qsizetype taken = qsizetype(std::min<qint64>(most, bytes.size()));
    if (m_body.size() + taken > m_maxBodyBytes) {
        failOverBound();
        return;
    }
    m_body.append(bytes.first(taken));
    bytes = bytes.sliced(taken);
    if (m_step != Step::BodyToClose)
        m_remaining -= taken;
}

void HttpResponseReader::connectionClosed()
{
    if (m_state != State::Reading)
        return;
    if (m_step == Step::BodyToClose)
        complete();
    else
        fail(QStringLiteral("connection closed before the answer ended"));
}

void HttpResponseReader::complete()
{
    m_state = State::Complete;
}

void HttpResponseReader::failOverBound()
{
    fail(QStringLiteral("payload over %1 bytes").arg(m_maxBodyBytes));
}

void HttpResponseReader::fail(const QString &error)
{
    m_state = State::Failed;
    m_error = error;
    m_body.clear();
    m_line.clear();
}
