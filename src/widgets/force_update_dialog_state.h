#pragma once

#include "api/app_version_service.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

// The update dialog's behaviour: which buttons it offers, what closes it, and
// the update flow with its progress and error dialogs. A forced update has no
// "later" and ignores the back action, so only "retry" closes it.
class ForceUpdateDialogState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Shown through ForceUpdateDialogHelper")
    Q_PROPERTY(bool forced READ forced CONSTANT)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion CONSTANT)
    Q_PROPERTY(QString updateNote READ updateNote CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(bool showingError READ showingError NOTIFY changed)
    // The keys of the back action: the platform's Cancel and Back bindings.
    Q_PROPERTY(QVariantList backKeys READ backKeys CONSTANT)

public:
    ForceUpdateDialogState(VersionCheckResult result, std::function<void()> retryCallback,
        const AppVersionService &versions, QObject *parent = nullptr);

    bool forced() const { return m_result.isForceUpdate; }
    const QString &currentVersion() const { return m_result.currentVersion; }
    const QString &latestVersion() const { return m_result.latestVersion; }
    const QString &updateNote() const { return m_result.updateNote; }
    bool shown() const { return m_shown; }
    // The progress dialog of the update flow is up.
    bool opening() const { return m_opening; }
    // The error dialog lies on top of the update dialog.
    bool showingError() const { return m_showingError; }
    static QVariantList backKeys();

    Q_INVOKABLE void later();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void updateNow();
    // The back action (Escape): closes only a dialog that is not forced.
    Q_INVOKABLE void back();
    // The error dialog's buttons, and a tap outside it (dismissError).
    Q_INVOKABLE void dismissError();
    Q_INVOKABLE void retryUpdate();

    // The dialog that shows this state; finished() follows once it has gone,
    // after closing or together with the window.
    void attachDialog(QObject *dialog);

signals:
    void changed();
    // The update dialog has closed for good.
    void closed();
    void finished();

private:
    QCoro::Task<> runUpdate();
    void close();

    VersionCheckResult m_result;
    std::function<void()> m_retryCallback;
    const AppVersionService &m_versions;
    bool m_shown = true;
    bool m_opening = false;
    bool m_showingError = false;
};
