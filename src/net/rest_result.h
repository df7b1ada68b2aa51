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
    static RestResult failure(QString message)
    {
        RestResult result;
        result.m_error = std::move(message);
        return result;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const QString &errorMessage() const { return m_error; }
    QString errorText() const { return QStringLiteral("Exception: ") + m_error; }

private:
    RestResult() = default;
    std::optional<T> m_value;
    QString m_error;
};
