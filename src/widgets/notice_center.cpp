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
    m_pending.enqueue({ text, color.isValid() ? color : AppTheme::noticeGrey(), durationMs, icon });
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
    if (!m_pending.isEmpty()) {
        showNext();
        return;
    }
    emit currentChanged();
}

void NoticeCenter::showNext()
{
    m_current = m_pending.dequeue();
    m_showing = true;
    m_timer.start(DelayScale::scaled(std::chrono::milliseconds(m_current.durationMs)));
    emit currentChanged();
}
