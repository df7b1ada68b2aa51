/*
 * Takes a typed group name through trimming, creation by the group provider and a notice of the
 * result, one attempt at a time. The creating flag is the lock: it is released for an empty name
 * or a failure without an error text, while success or a failure with one emits finished() with
 * the lock still set.
 */
#include "screens/create_group_flow.h"

#include "l10n/l10n.h"
#include "providers/group_provider.h"
#include "theme/app_theme.h"
#include "utils/lifetime_guard.h"
#include "widgets/notice_center.h"

void CreateGroupFlow::submit(const QString &text)
{
    // The task is not awaited. It runs at once up to its first co_await, so an empty name is
    // refused before this call returns.
    if (!m_creating)
        create(text);
}

QCoro::Task<> CreateGroupFlow::create(QString text)
{
    if (m_creating || !m_groups)
        co_return;
    const LifetimeGuard self(this);
    setCreating(true);
    const QString name = text.trimmed();
    if (name.isEmpty()) {
        if (!showsEmptyNameNotice())
            notify(L10n::instance().texts()->pleaseEnterGroupName(), false);
        setCreating(false);
        co_return;
    }
    // A name is there now: the notice that asked for one is stale, and would
    // hold back the notice of this attempt.
    if (showsEmptyNameNotice())
        m_notices->dismiss();
    QPointer<GroupProvider> groups = m_groups;
    const bool created = co_await groups->createGroup(name);
    // Either object may have been destroyed during the wait, so both are checked before members
    // are touched.
    if (!self || !groups)
        co_return;
    const QString error = groups->error() ? groups->error()->shown() : QString();
    if (created)
        notify(L10n::instance().texts()->groupCreatedSuccessfully(name), true);
    else
        notify(error.isEmpty() ? L10n::instance().texts()->createGroupFailed() : error, false);
    if (created || !error.isEmpty())
        emit finished();
    else
        setCreating(false);
}

void CreateGroupFlow::setCreating(bool creating)
{
    if (m_creating == creating)
        return;
    m_creating = creating;
    emit creatingChanged();
}

bool CreateGroupFlow::showsEmptyNameNotice() const
{
    return m_notices && m_notices->showing() && m_notices->text() == L10n::instance().texts()->pleaseEnterGroupName();
}

void CreateGroupFlow::notify(const QString &text, bool success)
{
    if (m_notices)
        m_notices->show(text, success ? AppTheme::successGreen() : AppTheme::alertRed());
}
