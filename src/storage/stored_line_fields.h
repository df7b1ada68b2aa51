#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <optional>

// Where a stored line's record id lies in the line's own bytes, so that an
// index of many lines keeps 8 bytes a row instead of a string per id. Most
// ids are there as they are: a string's contents without escapes, or a whole
// number's digits (the same text JsonId gives). Any other id is read by
// decoding the line when asked for; a line without an id has an empty one.
class LineId
{
public:
    LineId() = default; // no id

    // The id is the bytes [offset, offset + length) of the line, valid UTF-8.
    static LineId inPlace(qsizetype offset, qsizetype length);
    // The id is JsonId's text of the decoded line's "id" (empty: no id).
    static LineId ofRecord(const QString &idText);

    bool isEmpty() const { return m_length == 0; }
    bool isInPlace() const { return m_length != 0 && m_offset != kDecoded; }
    // The id's text, decoded from the line when it is not in place.
    QString text(QByteArrayView line) const;
    // The id's UTF-8 bytes as they lie in the line (only when in place).
    QByteArrayView bytes(QByteArrayView line) const { return line.sliced(m_offset, m_length); }
    bool operator==(const LineId &other) const = default;

private:
    static constexpr quint32 kDecoded = 0xFFFFFFFFu;
    quint32 m_offset = 0;
    quint32 m_length = 0;
};

// What a conversation's index needs of one stored line (where its record's id
// lies, and its sort time), read straight from the line's bytes without
// decoding the record. It answers only for a line that is plainly one JSON
// object: strict JSON, valid UTF-8, at most one of each of the top-level keys
// "id", "timestamp" and "createdAt", those written without escapes, and no
// number, escape or nesting beyond what every JSON reader takes the same way.
// Anything else is nullopt, and the line is left to the full JSON reader,
// which decides whether it is a record at all.
struct StoredLineFields
{
    LineId id; // empty when the record has no string or whole-number id
    qint64 time; // microseconds; kUndated when the record has no readable time

    static std::optional<StoredLineFields> read(QByteArrayView line, qint64 undated);
    // Where the id of `record` lies in `line`, its encoded form.
    static LineId idIn(QByteArrayView line, const QJsonObject &record);
};
