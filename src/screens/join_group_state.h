#pragma once

#include "providers/group_provider.h"
#include "screens/group_join.h"
#include "widgets/notice_center.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// The join page: code input or scan mode, one join at a time for the typed
// code and the scanned text alike, the notices of the outcome and the close
// after a success. The page keeps a scanner only while scanMode is set and
// tells this object when it has started or failed.
class JoinGroupState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    // The application's group holder, whose operations the page runs.
    Q_PROPERTY(GroupProvider *groups READ groups WRITE setGroups NOTIFY groupsChanged)
    Q_PROPERTY(bool joining READ joining NOTIFY stateChanged)
    Q_PROPERTY(bool scanMode READ scanMode NOTIFY stateChanged)
    Q_PROPERTY(bool scannerReady READ scannerReady NOTIFY stateChanged)
    Q_PROPERTY(QString cameraError READ cameraError NOTIFY stateChanged)

public:
    static constexpr std::chrono::milliseconds kCloseDelay { 1500 };
    static constexpr int kSuccessNoticeMs = 2000;
    static constexpr int kFailureNoticeMs = 3000;
    static constexpr int kCameraNoticeMs = 3000;

    explicit JoinGroupState(QObject *parent = nullptr);

    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);
    GroupProvider *groups() const { return m_groups; }
    void setGroups(GroupProvider *groups);
    void setGroupJoin(GroupJoin join) { m_join = std::move(join); }

    bool joining() const { return m_joining; }
    bool scanMode() const { return m_scanMode; }
    bool scannerReady() const { return m_scannerReady; }
    QString cameraError() const { return m_cameraError; }

    // The tab of the other mode.
    Q_INVOKABLE void switchMode();
    // The camera-unavailable panel's button: back to code input.
    Q_INVOKABLE void switchToInput();
    // The code field's Enter key and the join button.
    Q_INVOKABLE void submitTypedCode(const QString &text);
    Q_INVOKABLE void scannerStarted();
    Q_INVOKABLE void scannerFailed(const QString &error);
    // The codes of one capture of the scanner.
    Q_INVOKABLE void codesDetected(const QStringList &codes);

    // Joins with the text unless a join runs already.
    QCoro::Task<> handleQrCode(QString code);

signals:
    void noticesChanged();
    void groupsChanged();
    void stateChanged();
    // The page closes itself.
    void closeRequested();

private:
    void notify(const QString &text, const QColor &color, int durationMs, const QString &icon = {});
    void releaseScanner();

    QPointer<NoticeCenter> m_notices;
    QPointer<GroupProvider> m_groups;
    GroupJoin m_join;
    bool m_joining = false;
    bool m_scanMode = false;
    bool m_scannerReady = false;
    QString m_cameraError;
};
