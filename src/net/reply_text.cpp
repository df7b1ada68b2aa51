/*
 * Finds the charset in the Content-Type value and decodes the body with it; the overload taking a
 * response only passes on its body and header.
 */
#include "net/reply_text.h"

#include "net/http_client.h"

#include <QStringDecoder>

QString ReplyText::decode(const HttpResponse &response)
{
    return decode(response.body, response.header("Content-Type"));
}

QString ReplyText::decode(const QByteArray &body, const QByteArray &contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        // The name matches in any case, and a later charset parameter replaces an earlier one.
        if (parameter.left(8).toLower() == "charset=") {
            charset = parameter.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    const bool isJson = mediaType == "application/json" || mediaType.endsWith("+json");
    if (charset.isEmpty() && isJson)
        return QString::fromUtf8(body);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    // Latin-1 gives every byte a character, so this fallback always yields text.
    return QString::fromLatin1(body);
}
