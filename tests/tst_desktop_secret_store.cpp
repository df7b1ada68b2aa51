#include "platform/desktop_secret_store.h"
#include "support/await_task.h"
#include "support/keyring_daemon.h"
#include "support/private_session_bus.h"
#include "support/secret_reads.h"
#include "support/stand_in_secret_service.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QtTest>

#include <memory>
#include <optional>

Q_DECLARE_METATYPE(SecretStore::Outcome)
Q_DECLARE_METATYPE(SecretStoreInterface)
Q_DECLARE_METATYPE(StandInSecretService::Behaviour)
Q_DECLARE_METATYPE(StandInSecretService::Holding)
Q_DECLARE_METATYPE(StandInSecretService::PromptAnswer)

namespace {
using Outcome = SecretStore::Outcome;
using Behaviour = StandInSecretService::Behaviour;
using Holding = StandInSecretService::Holding;
using PromptAnswer = StandInSecretService::PromptAnswer;
constexpr int kWait = 30000;
const QString kKey = QStringLiteral("/home/someone/.local/share/palimo");

// kwalletd5's interface, as much as the quiet question asks of it: the
// network wallet's name and whether it is open. It records every method it
// is asked, so a test sees that nothing would open the wallet.
class StandInKWallet final : public QDBusVirtualObject
{
public:
    explicit StandInKWallet(const QByteArray &address)
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), kConnection);
        m_listening = bus.registerVirtualObject(QStringLiteral("/modules/kwalletd5"), this)
            && bus.registerService(QStringLiteral("org.kde.kwalletd5"));
    }
    ~StandInKWallet() override { QDBusConnection::disconnectFromBus(kConnection); }

    bool isListening() const { return m_listening; }
    QStringList asked() const
    {
        QMutexLocker lock(&m_lock);
        return m_asked;
    }

    QString introspect(const QString &) const override { return {}; }
    // Called on the bus connection's own thread.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QMutexLocker lock(&m_lock);
        m_asked.append(message.member());
        if (message.member() == QLatin1String("networkWallet"))
            connection.send(message.createReply(QStringLiteral("kdewallet")));
        else if (message.member() == QLatin1String("isOpen"))
            connection.send(message.createReply(false));
        else
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        return true;
    }

private:
    static inline const QString kConnection = QStringLiteral("stand-in-kwallet");
    mutable QMutex m_lock;
    QStringList m_asked;
    bool m_listening = false;
};
} // namespace

// The desktop's secret store, in this process, on a session bus of the
// test's own: a stand-in Secret Service that
// behaves as the real stores do, then the real GNOME Keyring on the same bus,
// so the store also meets a daemon that took the name over. What it answers
// with and without a prompt (none can be shown: no display), whether a quiet
// read gives what the store holds now, and whether a store that restarts,
// goes away or comes back (also mid-question) is taken up.
class TestDesktopSecretStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateSessionBus> m_bus;
    std::unique_ptr<StandInSecretService> m_standIn;
    std::unique_ptr<DesktopSecretStore> m_store;

private slots:
    void initTestCase()
    {
        m_bus = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
        QVERIFY(!m_bus->address().isEmpty());
        m_bus->becomeSessionBusOnNoDesktop();
        m_standIn = std::make_unique<StandInSecretService>(m_bus->address());
        QVERIFY(m_standIn->start());
        m_store = std::make_unique<DesktopSecretStore>(QDBusConnection::sessionBus(), DesktopSessionVariables {});
    }

    void init()
    {
        m_standIn->clear();
        m_standIn->storeSecret(kKey, "token-1");
    }

    void theInterfaceIsQtKeychains_data()
    {
        QTest::addColumn<QByteArray>("currentDesktop");
        QTest::addColumn<QByteArray>("desktopSession");
        QTest::addColumn<QByteArray>("kdeFullSession");
        QTest::addColumn<QByteArray>("kdeSessionVersion");
        QTest::addColumn<bool>("kwalletAnswers");
        QTest::addColumn<SecretStoreInterface>("expected");
        QTest::addColumn<bool>("probed");
        const auto secretService = SecretStoreInterface::SecretService;
        QTest::newRow("no desktop") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << true
                                    << secretService << false;
        QTest::newRow("GNOME") << QByteArray("GNOME") << QByteArray("gnome") << QByteArray() << QByteArray() << true
                               << secretService << false;
        QTest::newRow("Plasma 5, kwalletd5 answers")
            << QByteArray("KDE") << QByteArray("plasma") << QByteArray("true") << QByteArray("5") << true
            << SecretStoreInterface::KWallet5 << true;
        QTest::newRow("Plasma 5, no kwalletd5") << QByteArray("KDE") << QByteArray("plasma") << QByteArray("true")
                                                << QByteArray("5") << false << secretService << true;
        QTest::newRow("KDE 4") << QByteArray("KDE") << QByteArray() << QByteArray() << QByteArray("4") << true
                               << SecretStoreInterface::KWallet4 << false;
        QTest::newRow("KDE by its session name") << QByteArray() << QByteArray("kde") << QByteArray() << QByteArray("5")
                                                 << true << SecretStoreInterface::KWallet5 << true;
        QTest::newRow("KDE by KDE_FULL_SESSION") << QByteArray() << QByteArray() << QByteArray("true")
                                                 << QByteArray("5") << true << SecretStoreInterface::KWallet5 << true;
        // QtKeychain 0.13 knows no Plasma 6: there it takes the Secret Service.
        QTest::newRow("Plasma 6") << QByteArray("KDE") << QByteArray("plasma") << QByteArray("true") << QByteArray("6")
                                  << true << secretService << false;
        QTest::newRow("XFCE with KDE's variables") << QByteArray("XFCE") << QByteArray("kde") << QByteArray("true")
                                                   << QByteArray("5") << true << secretService << false;
    }

    void theInterfaceIsQtKeychains()
    {
        QFETCH(QByteArray, currentDesktop);
        QFETCH(QByteArray, desktopSession);
        QFETCH(QByteArray, kdeFullSession);
        QFETCH(QByteArray, kdeSessionVersion);
        QFETCH(bool, kwalletAnswers);
        QFETCH(SecretStoreInterface, expected);
        QFETCH(bool, probed);
        const DesktopSessionVariables session { currentDesktop, desktopSession, {}, kdeFullSession, kdeSessionVersion };
        QCOMPARE(secretStoreInterfaceFor(session, kwalletAnswers), expected);
        QCOMPARE(interfaceChoiceAsksKWallet5(session), probed);
    }

    // On a Plasma 5 session the quiet question asks KWallet whether its
    // wallet is open, and a closed one is locked; nothing opens it, so no
    // password prompt comes.
    void aClosedWalletIsLockedWithoutAPrompt()
    {
        StandInKWallet kwallet(m_bus->address());
        QVERIFY(kwallet.isListening());
        DesktopSecretStore store(
            QDBusConnection::sessionBus(), DesktopSessionVariables { "KDE", "plasma", {}, "true", "5" });
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Locked);
        QCOMPARE(kwallet.asked(), QStringList({ "networkWallet", "networkWallet", "isOpen" }));
    }

    // Nothing listed is what KeePassXC answers while locked and while
    // closed: Missing, for the caller to judge. An unlock dismissed is Locked.
    void eachStoreIsAnsweredAsItAnswers_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<Outcome>("read");
        QTest::addColumn<Outcome>("quiet");
        QTest::newRow("open") << Behaviour::Open << Outcome::Done << Outcome::Done;
        QTest::newRow("locked, listed as locked") << Behaviour::LockedListed << Outcome::Locked << Outcome::Locked;
        QTest::newRow("locked, listing nothing") << Behaviour::LockedUnlisted << Outcome::Missing << Outcome::Locked;
        QTest::newRow("listing nothing after a dismissed unlock")
            << Behaviour::UnlistedOnceDismissed << Outcome::Locked << Outcome::Locked;
        QTest::newRow("closed") << Behaviour::Closed << Outcome::Missing << Outcome::Missing;
    }

    void eachStoreIsAnsweredAsItAnswers()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(Outcome, read);
        QFETCH(Outcome, quiet);
        m_standIn->setBehaviour(behaviour);
        const QString secret = read == Outcome::Done ? QStringLiteral("token-1") : QString();
        verifyRead(awaitTask(m_store->read(kKey)), read, secret);
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), quiet, secret);
    }

    // What the store holds now, never what was written or read before.
    void aQuietReadGivesWhatTheStoreHolds_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QByteArray>("held");
        QTest::newRow("the written value") << Behaviour::Open << QByteArray("token-2");
        QTest::newRow("the old value, where a write was reported done")
            << Behaviour::KeepsOldValue << QByteArray("token-1");
    }

    void aQuietReadGivesWhatTheStoreHolds()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QByteArray, held);
        m_standIn->setBehaviour(behaviour);
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, "token-1");
        QCOMPARE(awaitTask(m_store->write(kKey, "token-2")), Outcome::Done);
        QCOMPARE(m_standIn->secretOf(kKey), held);
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, QString::fromUtf8(held));
        // Changed by another program since.
        m_standIn->storeSecret(kKey, "token-3");
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, "token-3");
    }

    void aStoreThatRestartsIsTakenUp_data()
    {
        QTest::addColumn<bool>("awayFirst");
        QTest::newRow("a new daemon takes the name") << false;
        QTest::newRow("gone, then back") << true;
    }

    void aStoreThatRestartsIsTakenUp()
    {
        QFETCH(bool, awayFirst);
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-1");
        if (awayFirst) {
            m_standIn->goAway();
            verifyRead(awaitTask(m_store->read(kKey)), Outcome::NoAnswer);
            verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::NoAnswer);
            QCOMPARE(awaitTask(m_store->write(kKey, "token-2")), Outcome::NoAnswer);
            QVERIFY(m_standIn->start());
        } else {
            QVERIFY(m_standIn->restart());
        }
        // The sessions of the daemon before are gone; the questions reach this one.
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-1");
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, "token-1");
        QCOMPARE(awaitTask(m_store->write(kKey, "token-2")), Outcome::Done);
        QCOMPARE(m_standIn->secretOf(kKey), QByteArray("token-2"));
        QVERIFY(m_standIn->restart());
        QCOMPARE(awaitTask(m_store->write(kKey, "token-3")), Outcome::Done);
        QCOMPARE(m_standIn->secretOf(kKey), QByteArray("token-3"));
    }

    // The question in flight ends without a secret and without a crash; the
    // next one reaches the store that came back.
    void aStoreGoingAwayMidQuestionEndsIt_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<Holding>("holding");
        QTest::addColumn<bool>("quiet");
        QTest::newRow("while a read waits") << Behaviour::Open << Holding::Questions << false;
        QTest::newRow("while a quiet read waits") << Behaviour::Open << Holding::Questions << true;
    }

    void aStoreGoingAwayMidQuestionEndsIt()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(Holding, holding);
        QFETCH(bool, quiet);
        m_standIn->setBehaviour(behaviour);
        m_standIn->setHolding(holding);
        const auto asked = answerOf(quiet ? m_store->readWithoutPrompt(kKey) : m_store->read(kKey));
        const auto written = answerOf(m_store->write(kKey, "token-2"));
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn->heldQuestions() > 0, kWait);
        QVERIFY(!asked->has_value());
        m_standIn->goAway();
        QTRY_VERIFY_WITH_TIMEOUT(asked->has_value() && written->has_value(), kWait);
        QVERIFY((*asked)->outcome != Outcome::Done);
        QVERIFY(**written != Outcome::Done);
        m_standIn->clear();
        m_standIn->storeSecret(kKey, "token-1");
        QVERIFY(m_standIn->start());
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-1");
    }

    // A locked store whose prompt the person answers gives and takes the
    // secret; each question raises its own prompt.
    void aPromptAnsweredUnlocksTheStore()
    {
        m_standIn->setPromptAnswer(PromptAnswer::Accepted);
        m_standIn->setBehaviour(Behaviour::LockedListed);
        const int shownBefore = m_standIn->promptsShown();
        QCOMPARE(awaitTask(m_store->write(kKey, "token-2")), Outcome::Done);
        QCOMPARE(m_standIn->secretOf(kKey), QByteArray("token-2"));
        m_standIn->setBehaviour(Behaviour::LockedListed);
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-2");
        m_standIn->setBehaviour(Behaviour::LockedListed);
        QCOMPARE(awaitTask(m_store->remove(kKey)), Outcome::Done);
        QCOMPARE(m_standIn->secretOf(kKey), QByteArray());
        QCOMPARE(m_standIn->promptsShown() - shownBefore, 3);
    }

    // A store without a default collection (a keyring never made) makes one
    // through its prompt, under the label of the language's table.
    void aWriteMakesTheDefaultCollectionWhereThereIsNone_data()
    {
        QTest::addColumn<PromptAnswer>("answer");
        QTest::addColumn<Outcome>("written");
        QTest::addColumn<QByteArray>("held");
        QTest::newRow("its prompt answered") << PromptAnswer::Accepted << Outcome::Done << QByteArray("token-2");
        QTest::newRow("its prompt dismissed") << PromptAnswer::Dismissed << Outcome::Locked << QByteArray();
    }

    void aWriteMakesTheDefaultCollectionWhereThereIsNone()
    {
        QFETCH(PromptAnswer, answer);
        QFETCH(Outcome, written);
        QFETCH(QByteArray, held);
        m_standIn->clear();
        m_standIn->setBehaviour(Behaviour::Closed);
        m_standIn->setPromptAnswer(answer);
        QCOMPARE(awaitTask(m_store->write(kKey, "token-2")), written);
        QCOMPARE(m_standIn->newCollectionLabel(), QStringLiteral("Default keyring"));
        QCOMPARE(m_standIn->secretOf(kKey), held);
    }

    // A store that answers a step with values of the wrong types fails the
    // question at that step, never gives a secret it does not hold, and
    // keeps what it holds; the next question of a sound store succeeds.
    void aGarbledAnswerFailsItsQuestion_data()
    {
        QTest::addColumn<QString>("member");
        for (const char *member : { "ReadAlias", "Get", "SearchItems", "Unlock", "Completed", "OpenSession",
                 "GetSecret", "CreateItem", "Delete" })
            QTest::newRow(member) << QString::fromLatin1(member);
    }

    void aGarbledAnswerFailsItsQuestion()
    {
        QFETCH(QString, member);
        // Locked with its prompts answered: every question takes every step.
        auto lockWithPrompts = [this] {
            m_standIn->setBehaviour(Behaviour::LockedListed);
            m_standIn->setPromptAnswer(PromptAnswer::Accepted);
        };
        auto verifyNoOtherSecret = [](const SecretStore::Read &read) {
            QVERIFY(read.outcome != Outcome::Done || read.secret == QLatin1String("token-1"));
        };
        m_standIn->setGarbled(member);
        lockWithPrompts();
        verifyNoOtherSecret(awaitTask(m_store->read(kKey)));
        lockWithPrompts();
        verifyNoOtherSecret(awaitTask(m_store->readWithoutPrompt(kKey)));
        lockWithPrompts();
        const Outcome written = awaitTask(m_store->write(kKey, "token-2"));
        QCOMPARE(m_standIn->secretOf(kKey), written == Outcome::Done ? QByteArray("token-2") : QByteArray("token-1"));
        lockWithPrompts();
        if (awaitTask(m_store->remove(kKey)) != Outcome::Done)
            QVERIFY(!m_standIn->secretOf(kKey).isEmpty());
        m_standIn->clear();
        m_standIn->storeSecret(kKey, "token-1");
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-1");
    }

    // A prompt left open holds only its own question: a quiet one is
    // answered meanwhile. A daemon that leaves with it open ends it, and the
    // next question reaches the daemon there then.
    void aStoreGoingAwayWithItsPromptOpenEndsTheQuestion()
    {
        m_standIn->setPromptAnswer(PromptAnswer::Unanswered);
        m_standIn->setBehaviour(Behaviour::LockedListed);
        const int shownBefore = m_standIn->promptsShown();
        const auto asked = answerOf(m_store->read(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn->promptsShown() > shownBefore, kWait);
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Locked);
        QVERIFY(!asked->has_value());
        m_standIn->goAway();
        QTRY_VERIFY_WITH_TIMEOUT(asked->has_value(), kWait);
        verifyRead(**asked, Outcome::NoAnswer);
        m_standIn->clear();
        m_standIn->storeSecret(kKey, "token-1");
        QVERIFY(m_standIn->start());
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-1");
    }

    // The real GNOME Keyring takes the name over from the stand-in.
    void gnomeKeyringIsTakenUp()
    {
        if (const QStringList missing = KeyringDaemon::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing.join(", ") + " missing: scripts/setup installs them"));
        m_standIn->goAway();
        auto keyring = std::make_unique<KeyringDaemon>(m_bus->address());
        QVERIFY(keyring->start());
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Missing);
        QCOMPARE(awaitTask(m_store->write(kKey, "token-1")), Outcome::Done);
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, "token-1");
        QVERIFY(keyring->storeSecret(kKey, "token-2"));
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, "token-2");

        QVERIFY(keyring->lock());
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Locked);
        // Its unlock prompt cannot be shown here, and counts as dismissed.
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Locked);
        QVERIFY(keyring->unlock());
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Done, "token-2");

        QCOMPARE(awaitTask(m_store->remove(kKey)), Outcome::Done);

        // The daemon restarts, on the same keyring.
        keyring.reset();
        keyring = std::make_unique<KeyringDaemon>(m_bus->address());
        QVERIFY(keyring->start());
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Missing);
        QCOMPARE(awaitTask(m_store->write(kKey, "token-3")), Outcome::Done);
        verifyRead(awaitTask(m_store->read(kKey)), Outcome::Done, "token-3");
        QCOMPARE(keyring->storedSecrets().value(kKey), QStringLiteral("token-3"));
        QCOMPARE(awaitTask(m_store->remove(kKey)), Outcome::Done);
        verifyRead(awaitTask(m_store->readWithoutPrompt(kKey)), Outcome::Missing);
    }
};

QTEST_GUILESS_MAIN(TestDesktopSecretStore)
#include "tst_desktop_secret_store.moc"
