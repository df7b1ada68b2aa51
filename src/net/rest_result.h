#pragma once

#include "l10n/failure_text.h"
#include "net/http_error_kind.h"

#include <QString>

#include <optional>
#include <utility>

// The outcome of a REST call: a value, or the refusal: its message (one of
// the client's own failures, or the server's or the network layer's words)
// and how the request failed, as the network layer said. Callers that show or
// log a refusal use exception(), which reads "Exception: " + message; callers
// that choose by the kind of failure read httpError() and httpStatus().
template<typename T> class RestResult
{
public:
    RestResult(T value)
        : m_value(std::move(value))
    { }
    // The status of an answer that was refused, or kNoAnswer when none came
    // (the connection failed); 0 when no request was made.
    static constexpr int kNoAnswer = -1;

    // A refusal without a failed request: before one, or of an accepted answer's content.
    static RestResult failure(FailureText message) { return failure(std::move(message), HttpErrorKind::None, 0); }
    static RestResult failure(FailureText message, HttpErrorKind kind, int httpStatus)
    {
        RestResult result;
        result.m_error = std::move(message);
        result.m_kind = kind;
        result.m_status = httpStatus;
        return result;
    }
    // The refusal of another call, passed on whole.
    template<typename U> static RestResult failure(const RestResult<U> &refused)
    {
        return failure(refused.refusal(), refused.httpError(), refused.httpStatus());
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    // The refusal's message; empty on success.
    const FailureText &refusal() const { return m_error; }
    FailureText exception() const { return m_error.prefixedBy(QStringLiteral("Exception: ")); }
    // The log's texts of refusal() and exception().
    const QString &errorMessage() const { return m_error.logText(); }
    QString errorText() const { return exception().logText(); }
    HttpErrorKind httpError() const { return m_kind; }
    int httpStatus() const { return m_status; }

private:
    RestResult() = default;
    std::optional<T> m_value;
    FailureText m_error = FailureText::asIs(QString());
    HttpErrorKind m_kind = HttpErrorKind::None;
    int m_status = 0;
};
