/*
 * Decides from text alone which codes a join page accepts, keeping no state between calls. Typed
 * input is normalised and bounded by length, a scanner capture passes unchanged, and the scan page
 * insists on exactly eight characters.
 */
#include "screens/join_codes.h"

#include "utils/json_text.h"

#include <QJsonDocument>
#include <QJsonObject>

JoinCodes::TypedCode JoinCodes::typedCode(const QString &text)
{
    const QString code = text.trimmed().toUpper();
    if (code.isEmpty())
        return { TypedCode::Empty, {} };
    // Both bounds are inclusive and apply after trimming: " ab12 " becomes "AB12" and passes,
    // "abc" is WrongLength.
    if (code.size() < kTypedCodeMinLength || code.size() > kTypedCodeMaxLength)
        return { TypedCode::WrongLength, {} };
    return { TypedCode::Accepted, code };
}

std::optional<QString> JoinCodes::firstScannedText(const QStringList &capture)
{
    // Only the first entry counts; an empty one is not skipped in favour of a later, filled one.
    if (capture.isEmpty() || capture.first().isEmpty())
        return std::nullopt;
    return capture.first();
}

std::optional<QString> JoinCodes::scanPageCode(const QStringList &capture)
{
    for (const QString &raw : capture) {
        if (raw.isEmpty())
            continue;
        const QString text = raw.trimmed();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject payload = document.object();
            const QJsonValue joinCode = payload.value(QStringLiteral("joinCode"));
            if (payload.value(QStringLiteral("type")) == QLatin1String("palimo_group_join") && !joinCode.isNull()
                && !joinCode.isUndefined()) {
                const QString code = jsonText(joinCode);
                if (code.size() == kScanPageCodeLength)
                    return code;
            }
            // A JSON object is never tried as a bare code: {"a":12} is eight characters long and
            // still gives nothing.
            continue;
        }
        if (text.size() == kScanPageCodeLength)
            return text;
    }
    return std::nullopt;
}

std::optional<QString> JoinCodes::manualCode(const QString &text)
{
    const QString code = text.trimmed();
    if (code.size() != kScanPageCodeLength)
        return std::nullopt;
    return code;
}
