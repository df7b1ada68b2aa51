#pragma once

#include <QByteArray>
#include <QString>

struct HttpResponse;

// A reply body as text. JSON replies without a charset are UTF-8; any other
// reply is read by the charset its Content-Type names, and as Latin-1 when it
// names none or one that is not known.
class ReplyText
{
public:
    ReplyText() = delete;

    static QString decode(const HttpResponse &response);
    static QString decode(const QByteArray &body, const QByteArray &contentType);
};
