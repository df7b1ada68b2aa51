#pragma once

#include "share/background_share_service.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

class ShareChannel;

// The share status page's behaviour: it runs the background share sender once,
// follows its reports as a title and a detail line, shows the outcome and, 5 s
// after the end, finishes the share on the channel, which closes the page.
class ShareStatusScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY changed)
    Q_PROPERTY(bool isSuccess READ isSuccess NOTIFY changed)
    Q_PROPERTY(bool isCompleted READ isCompleted NOTIFY changed)

public:
    using Runner = std::function<QCoro::Task<bool>(BackgroundShareService::ShareProgressCallback)>;

    // The application's sender and share channel.
    explicit ShareStatusScreenState(QObject *parent = nullptr);
    ShareStatusScreenState(Runner runner, ShareChannel &channel, QObject *parent = nullptr);

    const QString &statusTitle() const { return m_statusTitle; }
    const QString &statusDetail() const { return m_statusDetail; }
    bool isSuccess() const { return m_isSuccess; }
    bool isCompleted() const { return m_isCompleted; }

    // Starts the run 100 ms from now; once only.
    Q_INVOKABLE void start();

    // Whether a report's title ends the run, and whether as a success.
    static bool reportEndsRun(const QString &title);
    static bool reportIsSuccess(const QString &title);

signals:
    void changed();
    // The share is finished: the page closes.
    void finished();

private:
    void processShare();
    void onProgress(const QString &title, const QString &detail);
    void complete(bool success);
    void finishShare();

    Runner m_runner;
    ShareChannel &m_channel;
    QString m_statusTitle;
    QString m_statusDetail;
    bool m_isSuccess = false;
    bool m_isCompleted = false;
    bool m_started = false;
    QTimer m_closeTimer;
};
