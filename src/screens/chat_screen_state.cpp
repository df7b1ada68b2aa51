#include "screens/chat_screen_state.h"

#include "l10n/l10n.h"
#include "widgets/notice_center.h"

namespace {
ChatScreenState::ServicesSource windowServices;

const QColor kInfoBlue(0x1E, 0x88, 0xE5);
const QColor kWarningOrange(0xFF, 0x98, 0x00);
constexpr int kLoadingMoreNoticeMs = 2000;
} // namespace

ChatScreenState::ChatScreenState(QObject *parent)
    : ChatScreenState(
        [] { return windowServices ? windowServices() : ConversationEngine::applicationServices(); }, parent)
{ }

ChatScreenState::ChatScreenState(ServicesSource services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{ }

ChatScreenState::~ChatScreenState()
{
    if (m_engine)
        m_engine->dispose();
}

void ChatScreenState::setWindowServices(ServicesSource services)
{
    windowServices = std::move(services);
}

void ChatScreenState::setConversation(const QVariantMap &conversation)
{
    if (conversation == m_conversation)
        return;
    const ConversationTarget before = ConversationTarget::fromRecord(m_conversation);
    const ConversationTarget after = ConversationTarget::fromRecord(conversation);
    m_conversation = conversation;
    emit conversationChanged();
    // A new record of the same conversation (a renamed group) keeps its engine.
    if (!m_engine || before.id != after.id || before.groupId != after.groupId || before.peerId != after.peerId)
        openEngine();
}

void ChatScreenState::setNotices(NoticeCenter *notices)
{
    if (notices == m_notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

void ChatScreenState::openEngine()
{
    if (m_engine)
        m_engine->dispose();
    m_engine.reset();
    const ConversationTarget target = ConversationTarget::fromRecord(m_conversation);
    if (!target.id.isEmpty()) {
        m_engine = std::make_unique<ConversationEngine>(target, m_services());
        connect(m_engine.get(), &ConversationEngine::jumpToEndRequested, this, &ChatScreenState::scrollToEndRequested);
        connect(
            m_engine.get(), &ConversationEngine::initialScrollRequested, this, &ChatScreenState::scrollToEndRequested);
        connect(m_engine.get(), &ConversationEngine::noticeRequested, this,
            [this](const QString &kind, const QString &text, int durationMs, bool) {
                showNotice(kind, text, durationMs);
            });
        m_engine->start();
    }
    emit engineChanged();
}

void ChatScreenState::setInputText(const QString &text)
{
    if (text == m_inputText)
        return;
    m_inputText = text;
    emit inputTextChanged();
    updateCanSend();
}

QString ChatScreenState::inputHint() const
{
    const AppLocalizations &texts = *L10n::instance().texts();
    return m_pendingCount > 0 ? texts.addDescriptionText() : texts.inputMessageHintDesktop();
}

void ChatScreenState::updateCanSend()
{
    const bool canSend = !m_inputText.trimmed().isEmpty() || m_pendingCount > 0;
    if (canSend == m_canSend)
        return;
    m_canSend = canSend;
    emit canSendChanged();
}

bool ChatScreenState::submit()
{
    const QString text = m_inputText.trimmed();
    if (text.isEmpty() && m_pendingCount == 0)
        return false;
    m_inputText.clear();
    emit inputTextChanged();
    emit inputCleared();
    m_canSend = false;
    emit canSendChanged();
    emit sendRequested(text);
    return true;
}

bool ChatScreenState::refreshRequested()
{
    if (!m_engine || !m_engine->hasMoreHistory() || m_engine->isLoadingMore())
        return false;
    showNotice(QStringLiteral("info"), L10n::instance().texts()->loadingMoreMessages(), kLoadingMoreNoticeMs);
    m_engine->loadMoreHistory();
    return true;
}

void ChatScreenState::reportScroll(bool laidOut, qreal distanceToEnd)
{
    if (m_engine)
        m_engine->setScrollState(laidOut, distanceToEnd);
}

void ChatScreenState::showNotice(const QString &kind, const QString &text, int durationMs)
{
    if (!m_notices)
        return;
    if (kind == QLatin1String("error"))
        m_notices->showError(text, durationMs);
    else if (kind == QLatin1String("success"))
        m_notices->showSuccess(text, durationMs);
    else if (kind == QLatin1String("warning"))
        m_notices->show(text, kWarningOrange, durationMs);
    else
        m_notices->show(text, kInfoBlue, durationMs);
}
