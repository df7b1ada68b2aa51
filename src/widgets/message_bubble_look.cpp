/*
 * Turns a message record, a loosely typed QVariantMap, and its delivery state into the small facts
 * a bubble draws: a mark, yes-or-no answers and finished strings. Nothing is kept between calls,
 * so the caller asks again when the record changes. The helpers in the unnamed namespace settle
 * what an absent or wrongly typed field means, and the public functions build their decisions on
 * them.
 */
#include "widgets/message_bubble_look.h"

#include "conversation/conversation_downloads.h"
#include "utils/localization_helper.h"
#include "utils/time_utils.h"

namespace {
// An absent, null or non-numeric value gives `missing`, so each caller chooses what a field that
// is not there stands for.
double fraction(const QVariantMap &record, const QString &key, double missing)
{
    const QVariant value = record.value(key);
    bool ok = false;
    const double number = value.toDouble(&ok);
    return value.isValid() && !value.isNull() && ok ? number : missing;
}

// Only a stored bool counts: the number 1 or the text "true" gives false here, though
// QVariant::toBool() alone would accept both.
bool isTrue(const QVariantMap &record, const QString &key)
{
    const QVariant value = record.value(key);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

bool hasFile(const QVariantMap &record)
{
    const QVariant type = record.value(QStringLiteral("fileType"));
    return type.isValid() && !type.isNull();
}
} // namespace

MessageBubbleLook::StatusMark MessageBubbleLook::statusMark(DeliveryState::Value state, const QVariantMap &record)
{
    switch (state) {
    case DeliveryState::Sending:
        // A text on its way shows nothing; a file still temporary spins.
        return isTrue(record, QStringLiteral("isTemporary")) ? StatusMark::Spinner : StatusMark::NoMark;
    case DeliveryState::Uploading:
        return StatusMark::Spinner;
    case DeliveryState::Failed:
        return StatusMark::Failed;
    case DeliveryState::Read:
        return StatusMark::Read;
    case DeliveryState::Sent:
        // An absent progress reads as 1.0, so a sent file without the field gets SentDone; with
        // 0.4 it gets SentPending. Without a file the progress is not looked at.
        return !hasFile(record) || fraction(record, QStringLiteral("uploadProgress"), 1.0) >= 1.0
            ? StatusMark::SentDone
            : StatusMark::SentPending;
    case DeliveryState::Cancelled:
        // Without a mark it would look like a file that was sent.
        return StatusMark::Cancelled;
    // Listed by name instead of a default label, so a compiler that checks enum switches can point
    // out a state added later.
    case DeliveryState::Unknown:
        break;
    }
    return StatusMark::NoMark;
}

bool MessageBubbleLook::showsUploadCard(DeliveryState::Value state, const QVariantMap &record)
{
    // With no progress in the record the fraction is 1.0 and no card shows, although statusMark()
    // already gives the spinner for the same state.
    return state == DeliveryState::Uploading && fraction(record, QStringLiteral("uploadProgress"), 1.0) < 1.0;
}

bool MessageBubbleLook::showsDownloadCard(const QVariantMap &record)
{
    const QVariant progress = record.value(QStringLiteral("downloadProgress"));
    // The delivery state plays no part here: a progress of 0.0 shows the card, and a record
    // without the field shows none.
    return progress.isValid() && !progress.isNull() && progress.toDouble() < 1.0;
}

bool MessageBubbleLook::onBrandColour(const QVariantMap &record)
{
    return isTrue(record, QStringLiteral("isMe")) && !hasFile(record);
}

QString MessageBubbleLook::badgeText(bool isUpload, double progress)
{
    return (isUpload ? LocalizationHelper::uploading() : LocalizationHelper::downloading()) + QLatin1Char(' ')
        + QString::number(percent(progress)) + QLatin1Char('%');
}

int MessageBubbleLook::percent(double progress)
{
    // Bounding first keeps the result within 0 to 100. The cast cuts instead of rounding, so 0.999
    // gives 99 and an unfinished transfer does not read as 100%.
    return int(qBound(0.0, progress, 1.0) * 100);
}

QString MessageBubbleLook::transferredText(const QVariant &fileSize, double progress)
{
    bool known = false;
    const qint64 size = fileSize.toLongLong(&known);
    // A size of 0 counts as known and is still formatted; only an absent, null or non-numeric one
    // gives the empty string.
    if (!fileSize.isValid() || fileSize.isNull() || !known)
        return {};
    return formatBytes(qint64(double(size) * progress)) + QStringLiteral(" / ") + formatBytes(size);
}

QString MessageBubbleLook::speedText(double kilobytesPerSecond, const QVariant &etaSeconds)
{
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // speeds.
    if (!(kilobytesPerSecond > 0))
        return {};
    QString text = formatTransferSpeed(kilobytesPerSecond);
    bool known = false;
    const qint64 eta = etaSeconds.toLongLong(&known);
    if (etaSeconds.isValid() && !etaSeconds.isNull() && known)
        text += QStringLiteral(" • ") + formatETA(eta);
    return text;
}

QString MessageBubbleLook::formatTransferSpeed(double kilobytesPerSecond)
{
    // 512 gives "512.0 KB/s" and 1536 gives "1.5 MB/s"; MB/s is the largest unit, however fast the
    // transfer.
    if (kilobytesPerSecond < 1024)
        return QString::number(kilobytesPerSecond, 'f', 1) + QStringLiteral(" KB/s");
    return QString::number(kilobytesPerSecond / 1024, 'f', 1) + QStringLiteral(" MB/s");
}

QString MessageBubbleLook::formatETA(qint64 seconds)
{
    if (seconds < 60)
        return LocalizationHelper::secondsRemaining(int(seconds));
    if (seconds < 3600)
        return LocalizationHelper::minutesRemaining(int(seconds / 60));
    // 3725 seconds give 1 hour, then 3725 % 3600 = 125 and 125 / 60 = 2 minutes. Leftover seconds
    // are dropped, as in the minutes branch, where 119 gives 1.
    return LocalizationHelper::hoursMinutesRemaining(int(seconds / 3600), int(seconds % 3600 / 60));
}

QString MessageBubbleLook::formatBytes(qint64 bytes)
{
    return ConversationDownloads::formatBytes(bytes);
}

QString MessageBubbleLook::timeText(const QVariant &timestamp)
{
    return TimeUtils::formatChatDateTime(timestamp);
}
