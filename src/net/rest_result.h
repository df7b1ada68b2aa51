#pragma once

#include <QString>

#include <optional>
#include <utility>

// The outcome of a REST call: a value, or the refusal's message (a fixed
// Chinese text or the server's own "message"). Callers that show or log a
// refusal use errorText(), which reads "Exception: " + message.
template<typename T> class RestResult
{
public:
    RestResult(T value)
        : m_value(std::move(value))
    { }
    // The status of an answer that was refused, or kNoAnswer when none came
    // (the connection failed); 0 when no request was made.
    static constexpr int kNoAnswer = -1;

    static RestResult failure(QString message, int httpStatus = 0)
    {
        RestResult result;
        result.m_error = std::move(message);
        result.m_status = httpStatus;
        return result;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const QString &errorMessage() const { return m_error; }
    QString errorText() const { return QStringLiteral("Exception: ") + m_error; }
    int httpStatus() const { return m_status; }

private:
    RestResult() = default;
    std::optional<T> m_value;
    QString m_error;
    int m_status = 0;
};
