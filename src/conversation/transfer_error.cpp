/*
 * Turns a failure kind into a fixed reason text, and such a text back into one that can be shown
 * in the user's language. text() and reasonText() meet only through the exact characters of the
 * reason, so after a change to the status prefix or the stuck wording, reasons kept earlier are
 * shown as they were stored.
 */
#include "conversation/transfer_error.h"

#include "l10n/generated/app_localizations.h"

namespace {
const QString kDownloadFailed = QStringLiteral("下载失败");
// Built from the constant above, which must stay declared first, as these are initialised in
// order.
const QString kHttpStatusPrefix = QStringLiteral("Exception: ") + kDownloadFailed + QStringLiteral(": HTTP ");
} // namespace

QString TransferError::text() const
{
    switch (m_kind) {
    case Kind::Timeout:
        return QStringLiteral("timeout: no data received");
    case Kind::Network:
        return QStringLiteral("network error: connection failed");
    case Kind::HttpStatus:
        // Status 404 gives "Exception: 下载失败: HTTP 404".
        return kHttpStatusPrefix + QString::number(m_status);
    case Kind::Storage:
        return QStringLiteral("storage error: file not written");
    case Kind::Cancelled:
        return QStringLiteral("cancelled");
    case Kind::UnsupportedAddress:
        return QStringLiteral("unsupported address");
    case Kind::WrongBody:
        // Retried like a broken connection: a proxy's page or a cut answer may pass.
        return QStringLiteral("network error: body does not match the file");
    case Kind::Stuck:
        return QStringLiteral("下载超时，已自动清理");
    }
    return {};
}

FailureText TransferError::reasonText(const QString &reason)
{
    if (reason.startsWith(kHttpStatusPrefix)) {
        // Only what follows the prefix is left, such as "404", so the detail reads "HTTP 404"
        // while the words before it can be translated.
        const QString status = reason.mid(kHttpStatusPrefix.size());
        return FailureText(kDownloadFailed, &AppLocalizations::downloadFailed)
            .withDetail(FailureText::asIs(QStringLiteral("HTTP ") + status))
            .prefixedBy(QStringLiteral("Exception: "));
    }
    if (reason == stuck().text())
        return FailureText(reason, &AppLocalizations::downloadTimedOutCleared);
    // The other reasons are fixed English words, or what an earlier record kept.
    return FailureText::asIs(reason);
}
