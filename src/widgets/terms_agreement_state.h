#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

class PreferencesStore;

// The first-run agreement: the check box, the saving of the acceptance under
// "terms_accepted", and the two documents in the language of the operating
// system (Chinese when its locale name begins with "zh", else English).
// Declining ends the application with exit code 0.
class TermsAgreementState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application root creates the agreement")
    Q_PROPERTY(bool agreed READ agreed WRITE setAgreed NOTIFY stateChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)
    Q_PROPERTY(bool canAccept READ canAccept NOTIFY stateChanged)
    Q_PROPERTY(QString privacyPolicyText READ privacyPolicyText NOTIFY textsChanged)
    Q_PROPERTY(QString termsText READ termsText NOTIFY textsChanged)
    // The documents laid out in blocks for the document viewer; see AgreementMarkup.
    Q_PROPERTY(QVariantList privacyPolicyBlocks READ privacyPolicyBlocks NOTIFY textsChanged)
    Q_PROPERTY(QVariantList termsBlocks READ termsBlocks NOTIFY textsChanged)

public:
    using ExitFunction = std::function<void(int exitCode)>;

    static constexpr auto kAcceptedKey = "terms_accepted";

    // The documents come from assetDir (":/assets" in the application) and
    // start loading in the next turn of the event loop.
    TermsAgreementState(PreferencesStore &preferences, QString platformLocaleName, ExitFunction exitApplication,
        QString assetDir = QStringLiteral(":/assets"), QObject *parent = nullptr);

    bool agreed() const { return m_agreed; }
    void setAgreed(bool agreed);
    Q_INVOKABLE void toggleAgreed() { setAgreed(!m_agreed); }
    bool saving() const { return m_saving; }
    bool canAccept() const { return m_agreed && !m_saving; }
    const QString &privacyPolicyText() const { return m_privacyPolicyText; }
    const QString &termsText() const { return m_termsText; }
    QVariantList privacyPolicyBlocks() const;
    QVariantList termsBlocks() const;

    // Stores the acceptance and, 300 ms later, reports accepted(); a failure
    // reports saveFailed() and leaves the agreement open for another try.
    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();

    static bool usesChineseDocuments(const QString &platformLocaleName);

signals:
    void stateChanged();
    void textsChanged();
    void accepted();
    void saveFailed();

private:
    void loadTexts();
    QCoro::Task<> save();

    PreferencesStore &m_preferences;
    QString m_platformLocaleName;
    ExitFunction m_exit;
    QString m_assetDir;
    bool m_agreed = false;
    bool m_saving = false;
    QString m_privacyPolicyText;
    QString m_termsText;
};
