#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// What a conversation's index needs of one stored line (its record's id as
// text and its sort time), read straight from the line's bytes without
// decoding the record. It answers only for a line that is plainly one JSON
// object: strict JSON, valid UTF-8, at most one of each of the top-level keys
// "id", "timestamp" and "createdAt", those written without escapes, and no
// number, escape or nesting beyond what every JSON reader takes the same way.
// Anything else is nullopt, and the line is left to the full JSON reader,
// which decides whether it is a record at all.
struct StoredLineFields
{
    QString id; // empty when the record has no string or whole-number id
    qint64 time; // microseconds; kUndated when the record has no readable time

    static std::optional<StoredLineFields> read(QByteArrayView line, qint64 undated);
};
