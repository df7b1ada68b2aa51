/*
 * Runs notices through a queue: show() appends, showNext() moves the head into m_current and
 * starts the timer, and a timeout or a dismissal brings on the next. m_showing decides whether a
 * new notice appears at once or waits.
 */
#include "widgets/notice_center.h"

#include "config/delay_scale.h"
#include "theme/app_theme.h"

NoticeCenter::NoticeCenter(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &NoticeCenter::dismiss);
}

void NoticeCenter::show(const QString &text, const QColor &color, int durationMs, const QString &icon)
{
    show(text, color, durationMs, icon, Action());
}

void NoticeCenter::show(const QString &text, const QColor &color, int durationMs, const QString &icon, Action action)
{
    m_pending.enqueue({ text, color.isValid() ? color : AppTheme::noticeGrey(), durationMs, icon, std::move(action) });
    if (!m_showing)
        showNext();
}

void NoticeCenter::showError(const QString &text, int durationMs)
{
    show(text, AppTheme::errorRed(), durationMs);
}

void NoticeCenter::showSuccess(const QString &text, int durationMs)
{
    show(text, AppTheme::successGreen(), durationMs);
}

void NoticeCenter::dismiss()
{
    m_timer.stop();
    m_showing = false;
    // When nothing waits, m_current keeps its text and colour and only `showing` turns false.
    if (!m_pending.isEmpty()) {
        showNext();
        return;
    }
    emit currentChanged();
}

void NoticeCenter::triggerAction()
{
    if (!m_showing || m_current.action.label.isEmpty())
        return;
    // Taken first: the action may show a notice of its own.
    const Action action = std::move(m_current.action);
    m_current.action = Action();
    dismiss();
    // dismiss() may have put the next notice into m_current by now, so only the local copy is used
    // from here on.
    if (action.owner && action.run)
        action.run();
}

void NoticeCenter::showNext()
{
    // The queue must not be empty here: show() has just enqueued, and dismiss() checks first.
    m_current = m_pending.dequeue();
    m_showing = true;
    m_timer.start(DelayScale::scaled(std::chrono::milliseconds(m_current.durationMs)));
    emit currentChanged();
}
