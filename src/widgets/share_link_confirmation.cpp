/*
 * Puts a yes-or-no question in a dialog and hands the answer to a waiting coroutine. ask() opens
 * the dialog and suspends until `answered` arrives, either from the dialog calling answer() or
 * from the dialog being destroyed.
 */
#include "widgets/share_link_confirmation.h"

#include "router/root_navigator.h"

#include <QCoroSignal>

ShareLinkConfirmation::ShareLinkConfirmation(QString text, QString groupName, QObject *parent)
    : QObject(parent)
    , m_text(std::move(text))
    , m_groupName(std::move(groupName))
{ }

void ShareLinkConfirmation::answer(bool send)
{
    // The first answer wins: after a yes, the dialog's destruction still calls answer(false),
    // which ends here.
    if (m_answered)
        return;
    m_answered = true;
    emit answered(send);
}

QCoro::Task<bool> ShareLinkConfirmation::ask(RootNavigator &navigator, QString text, QString groupName)
{
    // The question outlives its dialog, whose bindings read it until it has gone.
    auto *question = new ShareLinkConfirmation(std::move(text), std::move(groupName));
    QObject *dialog = navigator.openPopup(QStringLiteral("widgets/ShareLinkConfirmDialog.qml"),
        { { QStringLiteral("question"), QVariant::fromValue(question) } });
    if (!dialog) {
        question->deleteLater();
        co_return false;
    }
    // Without this, closing the dialog unanswered would leave ask() waiting. The question is the
    // context object, so the connection ends with it.
    QObject::connect(dialog, &QObject::destroyed, question, [question] { question->answer(false); });
    const std::optional<bool> send = co_await qCoro(question, &ShareLinkConfirmation::answered);
    question->deleteLater();
    co_return send.value_or(false);
}
