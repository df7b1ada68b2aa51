// A stored line's id and sort time, read from its bytes without decoding it.
#include "storage/stored_line_fields.h"

#include "storage/message_record.h"
#include "utils/json_id.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstring>

namespace {
// Deeper records are rare and left to the full reader.
constexpr int kMaxDepth = 32;
// Longer numbers, and any exponent, are left to the full reader: it alone
// knows how it rounds or refuses them.
constexpr qsizetype kMaxNumberLength = 18;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether eight bytes of a string's contents hold no quote, backslash or
// control character (each needs a look of its own); notes any non-ASCII byte.
bool plainEight(const char *at, bool *nonAscii)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, at, sizeof bytes);
    const auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t special = hasZeroByte(bytes ^ (ones * '"')) | hasZeroByte(bytes ^ (ones * '\\'))
        | ((bytes - ones * 0x20) & ~bytes & highs);
    if (special)
        return false;
    if (bytes & highs)
        *nonAscii = true;
    return true;
}

// A top-level value the index reads: where it lies and of what kind.
struct Member
{
    enum class Kind { Absent, String, Number, Other };
    Kind kind = Kind::Absent;
    QByteArrayView text; // a string's contents, or a number as written
    bool escaped = false; // a string with escapes
    bool fraction = false; // a number with a sign or a fraction
};

// A strict JSON reader that builds nothing: it checks the grammar and notes
// the top-level members the index reads.
class Scanner
{
public:
    explicit Scanner(QByteArrayView line)
        : m_at(line.data())
        , m_end(line.data() + line.size())
    { }

    // The whole line as one object, with nothing before or after it.
    bool topObject(Member *id, Member *timestamp, Member *createdAt)
    {
        if (m_at == m_end || *m_at != '{')
            return false;
        m_id = id;
        m_timestamp = timestamp;
        m_createdAt = createdAt;
        return object(1) && m_at == m_end;
    }
    bool sawNonAscii() const { return m_nonAscii; }

private:
    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\r' || *m_at == '\n'))
            ++m_at;
    }

    // From the opening quote to past the closing one.
    bool string(bool *escaped)
    {
        ++m_at;
        *escaped = false;
        while (m_at != m_end) {
            while (m_end - m_at >= 8 && plainEight(m_at, &m_nonAscii))
                m_at += 8;
            if (m_at == m_end)
                break;
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80)
                m_nonAscii = true;
            if (c != '\\') {
                ++m_at;
                continue;
            }
            *escaped = true;
            if (++m_at == m_end)
                return false;
            switch (*m_at) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++m_at;
                break;
            case 'u': {
                if (m_end - m_at < 5)
                    return false;
                int code = 0;
                for (int i = 1; i <= 4; ++i) {
                    const int digit = hexDigit(m_at[i]);
                    if (digit < 0)
                        return false;
                    code = code * 16 + digit;
                }
                // Surrogates, paired or not, are left to the full reader.
                if (code >= 0xD800 && code <= 0xDFFF)
                    return false;
                m_at += 5;
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool number(bool *fraction)
    {
        const char *start = m_at;
        *fraction = false;
        if (*m_at == '-') {
            *fraction = true;
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        if (*m_at == '0') {
            ++m_at;
        } else if (*m_at >= '1' && *m_at <= '9') {
            while (m_at != m_end && isDigit(*m_at))
                ++m_at;
        } else {
            return false;
        }
        if (m_at != m_end && *m_at == '.') {
            *fraction = true;
            if (++m_at == m_end || !isDigit(*m_at))
                return false;
            while (m_at != m_end && isDigit(*m_at))
                ++m_at;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E'))
            return false;
        return m_at - start <= kMaxNumberLength;
    }

    bool literal(const char *word, qsizetype length)
    {
        if (m_end - m_at < length || std::memcmp(m_at, word, size_t(length)) != 0)
            return false;
        m_at += length;
        return true;
    }

    bool value(int depth, Member *member)
    {
        if (m_at == m_end)
            return false;
        const char *start = m_at;
        switch (*m_at) {
        case '{':
            return note(member, Member::Kind::Other, {}) && object(depth + 1);
        case '[':
            return note(member, Member::Kind::Other, {}) && array(depth + 1);
        case '"': {
            bool escaped = false;
            if (!string(&escaped))
                return false;
            note(member, Member::Kind::String, QByteArrayView(start + 1, m_at - start - 2));
            if (member)
                member->escaped = escaped;
            return true;
        }
        case 't':
            return literal("true", 4) && note(member, Member::Kind::Other, {});
        case 'f':
            return literal("false", 5) && note(member, Member::Kind::Other, {});
        case 'n':
            return literal("null", 4) && note(member, Member::Kind::Other, {});
        default: {
            bool fraction = false;
            if (!number(&fraction))
                return false;
            note(member, Member::Kind::Number, QByteArrayView(start, m_at - start));
            if (member)
                member->fraction = fraction;
            return true;
        }
        }
    }

    // Notes a top-level member's value; true also when there is none to note.
    static bool note(Member *member, Member::Kind kind, QByteArrayView text)
    {
        if (member) {
            member->kind = kind;
            member->text = text;
        }
        return true;
    }

    // The member of a top-level key the index reads; nullptr for any other.
    Member *memberFor(QByteArrayView key) const
    {
        if (key == "id")
            return m_id;
        if (key == "timestamp")
            return m_timestamp;
        if (key == "createdAt")
            return m_createdAt;
        return nullptr;
    }

    bool object(int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        skipSpace();
        if (m_at != m_end && *m_at == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            if (m_at == m_end || *m_at != '"')
                return false;
            const char *keyStart = m_at + 1;
            bool keyEscaped = false;
            if (!string(&keyEscaped))
                return false;
            Member *member = nullptr;
            if (depth == 1) {
                // An escaped key might spell one of the keys read; a key read
                // twice leaves which one counts to the full reader.
                if (keyEscaped)
                    return false;
                member = memberFor(QByteArrayView(keyStart, m_at - keyStart - 1));
                if (member && member->kind != Member::Kind::Absent)
                    return false;
            }
            skipSpace();
            if (m_at == m_end || *m_at != ':')
                return false;
            ++m_at;
            skipSpace();
            if (!value(depth, member))
                return false;
            if (const After after = afterValue('}'); after != After::Next)
                return after == After::Closed;
        }
    }

    bool array(int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        skipSpace();
        if (m_at != m_end && *m_at == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            if (!value(depth, nullptr))
                return false;
            if (const After after = afterValue(']'); after != After::Next)
                return after == After::Closed;
        }
    }

    // What follows a member or an element: the container's closing bracket, or
    // a comma and the next one.
    enum class After { Next, Closed, Invalid };
    After afterValue(char closing)
    {
        skipSpace();
        if (m_at == m_end)
            return After::Invalid;
        if (*m_at == closing) {
            ++m_at;
            return After::Closed;
        }
        if (*m_at != ',')
            return After::Invalid;
        ++m_at;
        skipSpace();
        return After::Next;
    }

    const char *m_at;
    const char *m_end;
    bool m_nonAscii = false;
    Member *m_id = nullptr;
    Member *m_timestamp = nullptr;
    Member *m_createdAt = nullptr;
};
} // namespace

std::optional<StoredLineFields> StoredLineFields::read(QByteArrayView line, qint64 undated)
{
    Member id, timestamp, createdAt;
    Scanner scanner(line);
    if (!scanner.topObject(&id, &timestamp, &createdAt))
        return std::nullopt;
    if (scanner.sawNonAscii() && !line.isValidUtf8())
        return std::nullopt;
    if (id.escaped || timestamp.escaped || createdAt.escaped)
        return std::nullopt;

    StoredLineFields fields { LineId(), undated };
    if (id.kind == Member::Kind::String || id.kind == Member::Kind::Number) {
        // A whole number is its digits as written; any other is left to the full reader.
        if (id.kind == Member::Kind::Number && id.fraction)
            return std::nullopt;
        fields.id = LineId::inPlace(id.text.data() - line.data(), id.text.size());
    }
    // As MessageRecord::sortKey: the first readable of the two.
    for (const Member *time : { &timestamp, &createdAt }) {
        if (time->kind != Member::Kind::String)
            continue;
        if (const std::optional<qint64> key = MessageRecord::timeKey(QString::fromUtf8(time->text))) {
            fields.time = *key;
            break;
        }
    }
    return fields;
}

LineId StoredLineFields::idIn(QByteArrayView line, const QJsonObject &record)
{
    if (const std::optional<StoredLineFields> fields = read(line, 0))
        return fields->id;
    return LineId::ofRecord(JsonId::text(record.value(QLatin1String("id"))));
}

LineId LineId::inPlace(qsizetype offset, qsizetype length)
{
    LineId id;
    if (length <= 0)
        return id;
    // A line of gigabytes keeps its id by decoding (no such record is written).
    if (offset < 0 || offset + length >= qsizetype(kDecoded)) {
        id.m_offset = kDecoded;
        id.m_length = 1;
        return id;
    }
    id.m_offset = quint32(offset);
    id.m_length = quint32(length);
    return id;
}

LineId LineId::ofRecord(const QString &idText)
{
    LineId id;
    if (!idText.isEmpty()) {
        id.m_offset = kDecoded;
        id.m_length = 1;
    }
    return id;
}

QString LineId::text(QByteArrayView line) const
{
    if (isEmpty())
        return {};
    if (isInPlace())
        return QString::fromUtf8(bytes(line));
    return JsonId::text(
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size())).object().value(QLatin1String("id")));
}
