#pragma once

#include "l10n/failure_text.h"

#include <QMetaType>
#include <QString>

// Why a file transfer failed. The retry and notice rules choose by the kind
// (and the status); the text, which a failed record keeps as its reason, is
// made of fixed words and the status code, and never holds an address or a
// credential.
class TransferError
{
public:
    enum class Kind {
        Timeout, // no bytes arrived for too long
        Network, // the connection failed or broke off
        HttpStatus, // an answer other than 200
        Storage, // the file could not be written
        Cancelled, // stopped on purpose
        UnsupportedAddress, // neither http nor https
        WrongBody, // a whole answer that is not the message's file
        Stuck, // the stuck check gave it up: nothing arrived for minutes
    };

    TransferError() = default;
    static TransferError timeout() { return TransferError(Kind::Timeout); }
    static TransferError network() { return TransferError(Kind::Network); }
    static TransferError httpStatus(int status) { return TransferError(Kind::HttpStatus, status); }
    static TransferError storage() { return TransferError(Kind::Storage); }
    static TransferError cancelled() { return TransferError(Kind::Cancelled); }
    static TransferError unsupportedAddress() { return TransferError(Kind::UnsupportedAddress); }
    static TransferError wrongBody() { return TransferError(Kind::WrongBody); }
    static TransferError stuck() { return TransferError(Kind::Stuck); }

    Kind kind() const { return m_kind; }
    int httpStatus() const { return m_status; }
    QString text() const;

    // A failed record's reason as a person is told it: a text() of this class
    // by its key, any other reason as it was kept.
    static FailureText reasonText(const QString &reason);

private:
    explicit TransferError(Kind kind, int status = 0)
        : m_kind(kind)
        , m_status(status)
    { }

    Kind m_kind = Kind::Network;
    int m_status = 0;
};

Q_DECLARE_METATYPE(TransferError)
