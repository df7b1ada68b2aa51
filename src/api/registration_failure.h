#pragma once

#include <QString>

class AppLocalizations;

// Why a registration did not leave a session behind, in terms a person can be
// told: the text its failure shows. The service's own failure text, which the
// log keeps, says more.
struct RegistrationFailure
{
    enum class Kind {
        None,
        NoAnswer, // the registration request timed out
        Unreachable, // the health probe failed, or no connection could be made
        HttpStatus, // answered with a status other than 200
        Refused, // answered 200 without success or without a token
        UnreadableReply, // the reply was no JSON object
        Local, // this device's description could not be built
    };

    Kind kind = Kind::None;
    int httpStatus = 0;
    // The "message" of the server's reply, when it sent one.
    QString serverMessage;

    // The server's own message when there is one, else the kind in the
    // table's language (for a failure on this device's side: try again later).
    QString readable(const AppLocalizations &texts) const;
};
