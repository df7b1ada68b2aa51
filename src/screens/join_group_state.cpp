/*
 * Leads typed and scanned text into one coroutine, handleQrCode, which runs a single join at a
 * time and turns its outcome into a notice and, after success, a request to close. Beside it runs
 * the scan mode: switching it on resets the scanner state, and the page then reports a start or a
 * failure. Reports that arrive outside scan mode are ignored, and stateChanged tells the page to
 * read the state again.
 */
#include "screens/join_group_state.h"

#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "screens/join_codes.h"
#include "theme/app_theme.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"

#include <QCoroTimer>

#include <exception>

JoinGroupState::JoinGroupState(QObject *parent)
    : QObject(parent)
{
    Console::line(QStringLiteral("检测到桌面端，默认使用输入模式"));
}

void JoinGroupState::setGroups(GroupProvider *groups)
{
    if (m_groups == groups)
        return;
    m_groups = groups;
    // A new holder replaces the operations, including those given earlier through setGroupJoin;
    // setting the same holder again leaves them alone.
    m_join = GroupJoin::of(groups);
    emit groupsChanged();
}

void JoinGroupState::setNotices(NoticeCenter *notices)
{
    if (m_notices == notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

void JoinGroupState::switchMode()
{
    // Tested before the flag flips, so the tip appears on the way into scan mode and not on the
    // way out.
    if (!m_scanMode)
        notify(L10n::instance().texts()->desktopCameraUnstableTip(), AppTheme::warningOrange(), kCameraNoticeMs);
    m_scanMode = !m_scanMode;
    if (m_scanMode) {
        // The page builds the scanner for scan mode; it reports back.
        Console::line(QStringLiteral("正在初始化摄像头扫描器..."));
        m_cameraError.clear();
        m_scannerReady = false;
    } else {
        releaseScanner();
    }
    emit stateChanged();
}

void JoinGroupState::switchToInput()
{
    if (!m_scanMode)
        return;
    m_scanMode = false;
    releaseScanner();
    emit stateChanged();
}

void JoinGroupState::releaseScanner()
{
    m_scannerReady = false;
    m_cameraError.clear();
}

void JoinGroupState::scannerStarted()
{
    if (!m_scanMode || m_scannerReady)
        return;
    Console::line(QStringLiteral("摄像头扫描器初始化成功"));
    m_scannerReady = true;
    emit stateChanged();
}

void JoinGroupState::scannerFailed(const QString &error)
{
    if (!m_scanMode)
        return;
    // Readiness separates two failures: a scanner that had started keeps scan mode and shows the
    // error, one that never started falls back to code input with a notice.
    if (m_scannerReady) {
        // The camera went away while scanning: the panel says so and offers
        // the way back to code input.
        m_scannerReady = false;
        m_cameraError = L10n::instance().texts()->cameraInitFailed(error);
        emit stateChanged();
        return;
    }
    Console::line(QStringLiteral("摄像头扫描器初始化失败: ") + error);
    // This text outlasts the fall back to input; the next entry into scan mode clears it.
    m_cameraError = L10n::instance().texts()->cameraInitFailed(error);
    m_scanMode = false;
    emit stateChanged();
    notify(L10n::instance().texts()->cameraUnavailableSwitchedToInput(), AppTheme::warningOrange(), kCameraNoticeMs);
}

void JoinGroupState::submitTypedCode(const QString &text)
{
    const JoinCodes::TypedCode typed = JoinCodes::typedCode(text);
    switch (typed.verdict) {
    case JoinCodes::TypedCode::Empty:
        notify(L10n::instance().texts()->pleaseEnterInviteCode(), QColor(), NoticeCenter::kDefaultDurationMs);
        return;
    case JoinCodes::TypedCode::WrongLength:
        notify(L10n::instance().texts()->inviteCodeLengthError(), QColor(), NoticeCenter::kDefaultDurationMs);
        return;
    case JoinCodes::TypedCode::Accepted:
        handleQrCode(typed.code);
        return;
    }
}

void JoinGroupState::codesDetected(const QStringList &codes)
{
    if (m_joining || !m_scanMode)
        return;
    const std::optional<QString> text = JoinCodes::firstScannedText(codes);
    if (!text)
        return;
    Console::line(QStringLiteral("扫描到二维码: ") + *text);
    handleQrCode(*text);
}

QCoro::Task<> JoinGroupState::handleQrCode(QString code)
{
    if (m_joining || !m_join)
        co_return;
    // The page can be destroyed while the join waits, so members are touched after each wait only
    // once self has been tested, in the catch block too.
    const LifetimeGuard self(this);
    m_joining = true;
    emit stateChanged();

    // The copy lives in the coroutine, so replacing m_join or destroying this object during the
    // wait does not take the running operation away.
    const GroupJoin join = m_join;
    try {
        const bool joined = co_await join.join(code);
        if (!self)
            co_return;
        if (joined) {
            notify(L10n::instance().texts()->joinGroupSuccessExclamation(), AppTheme::successGreen(), kSuccessNoticeMs,
                QStringLiteral("checkCircle"));
            // m_joining stays set through this pause, so no second join can start between the
            // success notice and the close.
            co_await QCoro::sleepFor(DelayScale::scaled(kCloseDelay));
            if (!self)
                co_return;
            emit closeRequested();
        } else {
            const QString error = join.errorText ? join.errorText() : QString();
            notify(error.isEmpty() ? L10n::instance().texts()->joinGroupFailedGeneric() : error, AppTheme::errorRed(),
                kFailureNoticeMs, QStringLiteral("error"));
        }
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        notify(L10n::instance().texts()->operationFailed(QString::fromUtf8(failure.what())), AppTheme::errorRed(),
            NoticeCenter::kDefaultDurationMs);
    }
    if (!self)
        co_return;
    m_joining = false;
    emit stateChanged();
}

void JoinGroupState::notify(const QString &text, const QColor &color, int durationMs, const QString &icon)
{
    if (m_notices)
        m_notices->show(text, color, durationMs, icon);
}
