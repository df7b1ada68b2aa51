#pragma once

#include <QObject>

// A caller's way to stop a request it has handed to HttpClient: abort() ends
// the request at once, closing its connection, or as soon as it is sent.
class RequestAbort : public QObject
{
    Q_OBJECT

public:
    void abort()
    {
        if (m_requested)
            return;
        m_requested = true;
        emit requested();
    }
    bool isRequested() const { return m_requested; }

signals:
    void requested();

private:
    bool m_requested = false;
};
