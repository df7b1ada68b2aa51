#pragma once

#include "storage/delivery_state.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// What a message bubble shows of its record: the delivery-state icon, which
// transfer cards stand under the preview and the texts on them, and the time
// line. The bubble itself only lays these out.
class MessageBubbleLook : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // What an own message shows of its delivery state beside its time.
    enum class StatusMark {
        NoMark,
        Spinner, // on its way: a file still temporary, or its upload
        Failed, // the outlined error icon, red
        Read, // the double tick, green
        SentDone, // the tick, green
        SentPending, // the tick, white: a sent file whose upload shows unfinished
        Cancelled, // the words "Upload cancelled": the file never reached the group
    };
    Q_ENUM(StatusMark)

    // The mark of an own message in this state; the record tells whether it
    // is temporary and how far its file's upload is.
    Q_INVOKABLE static StatusMark statusMark(DeliveryState::Value state, const QVariantMap &record);
    // The upload card stands under an uploading file until its progress is whole.
    Q_INVOKABLE static bool showsUploadCard(DeliveryState::Value state, const QVariantMap &record);
    Q_INVOKABLE static bool showsDownloadCard(const QVariantMap &record);
    // An own message without a file sits on the brand colour.
    Q_INVOKABLE static bool onBrandColour(const QVariantMap &record);

    // The upload or download word of the current language, then "42%".
    Q_INVOKABLE static QString badgeText(bool isUpload, double progress);
    // The integer part of progress × 100.
    Q_INVOKABLE static int percent(double progress);
    // "1.2 MB / 3.0 MB" of a known size, "" otherwise.
    Q_INVOKABLE static QString transferredText(const QVariant &fileSize, double progress);
    // Speed and remaining time, "" while the speed is 0.
    Q_INVOKABLE static QString speedText(double kilobytesPerSecond, const QVariant &etaSeconds);
    Q_INVOKABLE static QString formatTransferSpeed(double kilobytesPerSecond);
    Q_INVOKABLE static QString formatETA(qint64 seconds);
    Q_INVOKABLE static QString formatBytes(qint64 bytes);
    Q_INVOKABLE static QString timeText(const QVariant &timestamp);
};
