/*
 * Holds the state behind an agreement page: the two texts, the agreed flag and the saving of the
 * acceptance. The texts load once the event loop runs, and textsChanged announces them. accept()
 * starts a coroutine that stores the flag, pauses briefly and then emits accepted, or emits
 * saveFailed if storing fails; decline() calls the exit function given to the constructor.
 */
#include "widgets/terms_agreement_state.h"

#include "config/delay_scale.h"
#include "storage/preferences_store.h"
#include "theme/app_theme.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"
#include "widgets/agreement_markup.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QFile>
#include <QTimer>

#include <optional>

using namespace std::chrono_literals;

namespace {
// `error` is written only on failure. An empty file counts as loaded and gives an empty string,
// not nullopt.
std::optional<QString> readAsset(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Unable to load asset: \"%1\" (%2)").arg(path, file.errorString());
        return std::nullopt;
    }
    return QString::fromUtf8(file.readAll());
}
} // namespace

TermsAgreementState::TermsAgreementState(PreferencesStore &preferences, QString platformLocaleName,
    ExitFunction exitApplication, QString assetDir, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_platformLocaleName(std::move(platformLocaleName))
    , m_exit(std::move(exitApplication))
    , m_assetDir(std::move(assetDir))
{
    // Put off to the event loop so that the creator can connect to textsChanged before it is
    // emitted.
    QTimer::singleShot(0, this, &TermsAgreementState::loadTexts);
}

void TermsAgreementState::setAgreed(bool agreed)
{
    if (agreed == m_agreed)
        return;
    m_agreed = agreed;
    emit stateChanged();
}

bool TermsAgreementState::usesChineseDocuments(const QString &platformLocaleName)
{
    // Matches by prefix, so zh_CN and zh_TW both get the Chinese texts, and every other locale
    // gets the English ones.
    return platformLocaleName.startsWith(QLatin1String("zh"));
}

void TermsAgreementState::loadTexts()
{
    const QString language = usesChineseDocuments(m_platformLocaleName) ? QStringLiteral("zh") : QStringLiteral("en");
    QString error;
    const auto privacyPolicy = readAsset(m_assetDir + QStringLiteral("/privacy_policy_%1.txt").arg(language), &error);
    // The second file is read only after the first succeeded, so `error` names the file that
    // failed. If either is unreadable both texts are replaced, and a real text never stands beside
    // a placeholder.
    const auto terms = privacyPolicy
        ? readAsset(m_assetDir + QStringLiteral("/terms_of_service_%1.txt").arg(language), &error)
        : std::nullopt;
    if (privacyPolicy && terms) {
        m_privacyPolicyText = *privacyPolicy;
        m_termsText = *terms;
    } else {
        Console::line(QStringLiteral("Error loading agreement texts: ") + error);
        m_privacyPolicyText = QStringLiteral("Privacy Policy content could not be loaded.");
        m_termsText = QStringLiteral("Terms of Service content could not be loaded.");
    }
    emit textsChanged();
}

void TermsAgreementState::accept()
{
    if (!canAccept())
        return;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle, so the preference is written before accept() returns.
    save();
}

QCoro::Task<> TermsAgreementState::save()
{
    m_saving = true;
    emit stateChanged();

    if (!m_preferences.setBool(QLatin1String(kAcceptedKey), true)) {
        Console::line(QStringLiteral("Error saving agreement status: Failed to save agreement status"));
        // The flag is cleared and announced before saveFailed, so a handler of that signal finds
        // the saving already over.
        m_saving = false;
        emit stateChanged();
        emit saveFailed();
        co_return;
    }

    // The page may be destroyed during the pause. After the co_await the object is reached only
    // through the guard, since `this` may no longer be valid.
    const LifetimeGuard self(this);
    co_await QCoro::sleepFor(DelayScale::scaled(300ms));
    // The saving flag stays set: the owner closes the agreement.
    if (self)
        emit self->accepted();
}

void TermsAgreementState::decline()
{
    // Nothing is stored on declining; the exit code 0 marks an ordinary end.
    m_exit(0);
}

// Parsed afresh on each call with the brand colour of that moment; nothing is cached, so a caller
// that needs the blocks often should keep them.
QVariantList TermsAgreementState::privacyPolicyBlocks() const
{
    return AgreementMarkup::toVariantList(AgreementMarkup::parse(m_privacyPolicyText), AppTheme::brand());
}

QVariantList TermsAgreementState::termsBlocks() const
{
    return AgreementMarkup::toVariantList(AgreementMarkup::parse(m_termsText), AppTheme::brand());
}
