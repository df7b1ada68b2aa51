/*
 * Joins a group from a scanned or typed code and reports the outcome. Both ways in pick a code
 * through JoinCodes and end in joinGroup, which lets one join run at a time by m_joining. When the
 * join answers or throws, it asks the page to close first and shows the notice afterwards.
 */
#include "screens/qr_scan_state.h"

#include "l10n/l10n.h"
#include "screens/join_codes.h"
#include "theme/app_theme.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"

#include <exception>

void QrScanState::setGroups(GroupProvider *groups)
{
    if (m_groups == groups)
        return;
    m_groups = groups;
    // Replaces whatever setGroupJoin has set, so a join of one's own must be set after the groups.
    m_join = GroupJoin::of(groups);
    emit groupsChanged();
}

void QrScanState::setNotices(NoticeCenter *notices)
{
    if (m_notices == notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

void QrScanState::codesDetected(const QStringList &codes)
{
    if (m_joining)
        return;
    if (const std::optional<QString> code = JoinCodes::scanPageCode(codes))
        joinGroup(*code);
}

// True means only that the text held a code; the outcome of the join comes later as a notice.
bool QrScanState::submitManualCode(const QString &text)
{
    const std::optional<QString> code = JoinCodes::manualCode(text);
    if (!code)
        return false;
    joinGroup(*code);
    return true;
}

QCoro::Task<> QrScanState::joinGroup(QString code)
{
    if (m_joining || !m_join)
        co_return;
    const LifetimeGuard self(this);
    // Notices and join are held locally because a handler of closeRequested may delete this
    // object, and both are still used after that signal.
    QPointer<NoticeCenter> notices = m_notices;
    m_joining = true;
    emit joiningChanged();

    const GroupJoin join = m_join;
    try {
        const bool joined = co_await join.join(code);
        if (!self)
            co_return;
        emit closeRequested();
        if (joined) {
            if (notices)
                notices->showSuccess(L10n::instance().texts()->joinGroupSuccess());
        } else {
            const QString error = join.errorText ? join.errorText() : QString();
            const QString text = error.isEmpty() ? L10n::instance().texts()->joinGroupFailed() : error;
            Console::line(QStringLiteral("加入群组失败: ") + text);
            if (notices)
                notices->show(text, AppTheme::alertRed());
        }
    } catch (const std::exception &failure) {
        const QString error = QString::fromUtf8(failure.what());
        Console::line(QStringLiteral("加入群组异常: ") + error);
        if (!self)
            co_return;
        emit closeRequested();
        if (notices)
            notices->show(L10n::instance().texts()->joinFailed() + QStringLiteral(": ") + error, AppTheme::alertRed());
    }
    // Checked again since closeRequested may have ended the object; if it lives on, clearing the
    // flag lets it take codes again.
    if (!self)
        co_return;
    m_joining = false;
    emit joiningChanged();
}
