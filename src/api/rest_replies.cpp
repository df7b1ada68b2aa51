/*
 * Parses reply bodies into JSON objects and logs refusals as they pass through.
 */
#include "api/rest_replies.h"

#include "l10n/generated/app_localizations.h"
#include "utils/console.h"

#include <QJsonDocument>

namespace RestReplies {

FailureText notJsonObject()
{
    return FailureText(kNotJsonObject, &AppLocalizations::serverResponseFormatError);
}

RestResult<QJsonObject> objectFrom(const QString &body)
{
    // Malformed or empty text gives a null document, so it is refused just as a JSON list is.
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
    if (!document.isObject())
        return RestResult<QJsonObject>::failure(notJsonObject());
    return document.object();
}

RestResult<QJsonObject> logged(const QString &logPrefix, RestResult<QJsonObject> result)
{
    // A success passes through without a log line.
    if (!result)
        Console::line(logPrefix + result.errorText());
    return result;
}

} // namespace RestReplies
