#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Where one of this device's messages stands on its way to the server. A
// record stores it as text under "status" (MessageRecord converts); the
// server may send any text, and one this app draws nothing for, like a
// record without a status, is Unknown.
namespace DeliveryState {
Q_NAMESPACE
QML_ELEMENT

enum Value {
    Unknown,
    Sending, // a text whose send has no answer yet
    Uploading, // a file whose upload has no answer yet
    Sent, // the server has it
    Read,
    Failed,
    Cancelled, // the user stopped the upload
};
Q_ENUM_NS(Value)
} // namespace DeliveryState
