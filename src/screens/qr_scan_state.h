#pragma once

#include "providers/group_provider.h"
#include "screens/group_join.h"
#include "widgets/notice_center.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// The full-window scan page: which scanned or typed codes it joins with, one
// join at a time, and the close that follows every join, successful or not,
// with its notice floating over the window below.
class QrScanState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    // The application's group holder, whose operations the page runs.
    Q_PROPERTY(GroupProvider *groups READ groups WRITE setGroups NOTIFY groupsChanged)
    Q_PROPERTY(bool joining READ joining NOTIFY joiningChanged)

public:
    using QObject::QObject;

    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);
    GroupProvider *groups() const { return m_groups; }
    void setGroups(GroupProvider *groups);
    void setGroupJoin(GroupJoin join) { m_join = std::move(join); }
    bool joining() const { return m_joining; }

    // The codes of one capture of the scanner.
    Q_INVOKABLE void codesDetected(const QStringList &codes);
    // The manual-input dialog's Join button: true when the code was taken and
    // the dialog closes, false when it stays open.
    Q_INVOKABLE bool submitManualCode(const QString &text);

    QCoro::Task<> joinGroup(QString code);

signals:
    void noticesChanged();
    void groupsChanged();
    void joiningChanged();
    // The page closes itself; the notice of the outcome follows at once.
    void closeRequested();

private:
    QPointer<NoticeCenter> m_notices;
    QPointer<GroupProvider> m_groups;
    GroupJoin m_join;
    bool m_joining = false;
};
