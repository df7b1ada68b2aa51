/*
 * Picks the sentence shown for a failed registration: the server's own words first, otherwise a
 * translated text chosen by the kind of failure.
 */
#include "api/registration_failure.h"

#include "l10n/failure_text.h"
#include "l10n/generated/app_localizations.h"

QString RegistrationFailure::readable(const AppLocalizations &texts) const
{
    // A message of nothing but white space counts as none.
    if (!serverMessage.trimmed().isEmpty())
        return FailureText::fromServer(serverMessage.trimmed()).shown(texts);
    switch (kind) {
    case Kind::NoAnswer:
        return texts.registrationNoAnswer();
    case Kind::Unreachable:
        return texts.registrationServerUnreachable();
    case Kind::HttpStatus:
        return texts.registrationHttpStatus(httpStatus);
    case Kind::Refused:
        return texts.registrationRefused();
    case Kind::UnreadableReply:
        return texts.registrationUnreadableReply();
    // These kinds have no text of their own and share the general one below.
    case Kind::None:
    case Kind::Local:
        break;
    }
    return texts.pleaseTryAgainLater();
}
