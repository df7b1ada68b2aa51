#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <utility>

namespace {
// Generous: two sanitizer builds of the whole application share a busy machine.
constexpr int kWait = 60000;
const QString kGroupName = QStringLiteral("Pair of instances");
const QString kFileName = QStringLiteral("five megabytes.bin");

// The first row of the rows whose key holds the value.
std::optional<QJsonObject> rowWith(const QJsonArray &rows, const QString &key, const QString &value)
{
    for (const QJsonValue &row : rows) {
        if (row[key].toString() == value)
            return row.toObject();
    }
    return std::nullopt;
}
using DrivenSteps::clickOnceReady;
using DrivenSteps::createGroup;
using DrivenSteps::registerAndAcceptTerms;
using DrivenSteps::typeInto;
} // namespace

// Two application instances, each a process of its own with its own folders,
// against one backend, used through their windows as two people would: both
// register, one creates a group and the other joins it with its code; a text
// typed into one arrives in the other's list, and a 5 MB file pasted into one
// is downloaded by the other with equal bytes; a file picked in the dialog and
// a file and a link handed to the running instance show once in both lists,
// also after a restart. The steps run in order, each on what the one before left.
class TestTwoInstances : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    std::unique_ptr<DrivenInstance> m_a;
    std::unique_ptr<DrivenInstance> m_b;
    bool m_inOneGroup = false;

    // How many rows hold the value under the key.
    static int countOf(const QJsonArray &rows, const QString &key, const QString &value)
    {
        int count = 0;
        for (const QJsonValue &row : rows)
            count += row[key].toString() == value;
        return count;
    }
    // Whether the three shares show once each, as this device's own where `own`.
    static bool sharesShowOnce(const QJsonArray &rows, bool own)
    {
        for (const auto &[key, value] : { std::pair<QString, QString> { "fileName", "picked.bin" },
                 { "fileName", "handed.pdf" }, { "text", "a shared link" } }) {
            if (countOf(rows, key, value) != 1 || rowWith(rows, key, value)->value("isMe").toBool() != own)
                return false;
        }
        return true;
    }

    QString groupIdOf(const QString &groupName) const
    {
        const QJsonObject groups = m_backend.get("/state")["groups"].toObject();
        for (const QJsonValue &group : groups) {
            if (group["name"].toString() == groupName)
                return group["id"].toString();
        }
        return {};
    }

    QString joinCodeOf(const QString &groupName) const
    {
        const QJsonObject groups = m_backend.get("/state")["groups"].toObject();
        for (const QJsonValue &group : groups) {
            if (group["name"].toString() == groupName)
                return group["joinCode"].toString();
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_a = std::make_unique<DrivenInstance>("instance-a", m_backend);
        m_b = std::make_unique<DrivenInstance>("instance-b", m_backend);
        QVERIFY(m_a->start());
        QVERIFY(m_b->start());
    }

    void cleanupTestCase()
    {
        // Each quits when its input ends, as its window would close.
        for (DrivenInstance *instance : { m_a.get(), m_b.get() }) {
            if (instance)
                QVERIFY2(instance->quit(), qPrintable(instance->name() + " did not end cleanly"));
        }
    }

    // What the instances printed, next to a failure.
    void cleanup()
    {
        if (!QTest::currentTestFailed())
            return;
        for (DrivenInstance *instance : { m_a.get(), m_b.get() })
            qWarning("--- log of %s ---\n%s", qPrintable(instance->name()), qPrintable(instance->log().right(20000)));
    }

    void oneCreatesAGroupTheOtherJoinsIt()
    {
        for (DrivenInstance *instance : { m_a.get(), m_b.get() }) {
            registerAndAcceptTerms(*instance);
            if (QTest::currentTestFailed())
                return;
        }

        createGroup(*m_a, kGroupName);
        if (QTest::currentTestFailed())
            return;

        // The owner passes the code on; the backend keeps it.
        const QString code = joinCodeOf(kGroupName);
        QCOMPARE(code.size(), 8);
        QVERIFY(clickOnceReady(*m_b, "joinGroupButton"));
        QVERIFY(clickOnceReady(*m_b, "codeTab"));
        typeInto(*m_b, "codeField", code);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_b->click("joinButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_b->shown("messageInput"), kWait);
        QCOMPARE(m_b->value("chatTitle", "text").toString(), kGroupName);
        m_inOneGroup = true;
    }

    void typedTextArrives()
    {
        QVERIFY2(m_inOneGroup, "the instances are not in one group");
        typeInto(*m_a, "messageInput", "hello from A, 你好");
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_a->key("Return"));
        QTRY_VERIFY_WITH_TIMEOUT(rowWith(m_b->rows("messageList"), "text", "hello from A, 你好"), kWait);
        QVERIFY(!rowWith(m_b->rows("messageList"), "text", "hello from A, 你好")->value("isMe").toBool());
        QCOMPARE(m_a->value("messageInput", "text").toString(), QString());
    }

    void pastedFileIsDownloadedWithEqualBytes()
    {
        QVERIFY2(m_inOneGroup, "the instances are not in one group");
        QByteArray bytes(5 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131 + i / 4096) & 0xff);
        const QString path = m_a->home() + "/" + kFileName;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();

        // Copied in a file manager, pasted into the field, sent with Enter.
        QVERIFY(m_a->copyFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(m_a->focus("messageInput"), kWait);
        QVERIFY(m_a->key("Ctrl+V"));
        QTRY_VERIFY_WITH_TIMEOUT(m_a->shown("pendingTile"), kWait);
        QVERIFY(m_a->key("Return"));

        std::optional<QJsonObject> received;
        QTRY_VERIFY_WITH_TIMEOUT((received = rowWith(m_b->rows("messageList"), "fileName", kFileName))
                && received->value("downloadCompleted").toBool(),
            kWait);
        const QString copyPath = received->value("localFilePath").toString();
        QVERIFY2(copyPath.startsWith(m_b->home() + "/"), qPrintable(copyPath));
        QFile copy(copyPath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == bytes);
    }

    void pickedAndHandedSharesShowOnceOnBothSides()
    {
        QVERIFY2(m_inOneGroup, "the instances are not in one group");
        const auto write = [this](const QString &name) {
            QFile file(m_a->home() + "/" + name);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(3000, 'p'));
            return file.fileName();
        };

        // Picked in the dialog of the "+" sheet's Document row: its path field takes the file's path.
        const QString picked = write("picked.bin");
        QVERIFY(clickOnceReady(*m_a, "attachButton"));
        QVERIFY(clickOnceReady(*m_a, "fileOption_document"));
        QTRY_VERIFY_WITH_TIMEOUT(m_a->shown("fileDialogListView"), kWait);
        QVERIFY(m_a->key("Ctrl+L"));
        QVERIFY(m_a->type(picked));
        QVERIFY(m_a->key("Return"));
        QTRY_COMPARE_WITH_TIMEOUT(countOf(m_a->rows("messageList"), "fileName", "picked.bin"), 1, kWait);

        // Handed to the running instance by launches of their own.
        QVERIFY(m_a->launchAgain({ write("handed.pdf") }));
        QTRY_COMPARE_WITH_TIMEOUT(countOf(m_b->rows("messageList"), "fileName", "handed.pdf"), 1, kWait);
        QVERIFY(m_a->launchAgain({ "palimo://share?text=a%20shared%20link" }));
        QTRY_VERIFY_WITH_TIMEOUT(m_a->value("shareLinkConfirmDialog", "opened").toBool(), kWait);
        QVERIFY(clickOnceReady(*m_a, "shareLinkConfirm"));

        QTRY_VERIFY_WITH_TIMEOUT(sharesShowOnce(m_a->rows("messageList"), true), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(sharesShowOnce(m_b->rows("messageList"), false), kWait);

        // After a restart, the conversation from storage and the catch-up with the server show each once.
        const QString groupPath = "/api/messages/group/" + groupIdOf(kGroupName);
        QVERIFY(m_a->quit());
        const qsizetype fetches = m_backend.requests(groupPath).size();
        QVERIFY(m_a->start());
        QTRY_VERIFY_WITH_TIMEOUT(m_a->shown("messageList"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.requests(groupPath).size() > fetches, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(sharesShowOnce(m_a->rows("messageList"), true), kWait);
        // Nothing may show twice once the catch-up's answer is merged; the
        // instance tells no such merge, so a second of its time passes.
        QTest::qWait(1000);
        QVERIFY(sharesShowOnce(m_a->rows("messageList"), true));
    }

    // This device renamed through the group page's dialog: the home window's
    // header draws the new name at once, and again after a restart (where the
    // description of this device still holds the computer's name).
    void renamedDeviceShowsInTheHeader()
    {
        QVERIFY(m_inOneGroup);
        const QString newName = QStringLiteral("Work laptop");
        QVERIFY(m_a->value("deviceName", "text").toString() != newName);
        QVERIFY(clickOnceReady(*m_a, "groupSettingsButton_" + groupIdOf(kGroupName)));
        QString ownCard;
        QTRY_VERIFY_WITH_TIMEOUT(m_a->shown("memberCard1"), kWait);
        for (const QString card : { "memberCard0", "memberCard1" }) {
            if (m_a->value(card, "modelData")["isMe"].toBool())
                ownCard = card;
        }
        QVERIFY(!ownCard.isEmpty());
        QVERIFY(clickOnceReady(*m_a, ownCard));
        // Its options slide in: the click waits until they stand still.
        QTRY_VERIFY_WITH_TIMEOUT(m_a->value("memberOptionsSheet", "opened").toBool(), kWait);
        QVERIFY(clickOnceReady(*m_a, "option_renameDevice"));
        QTRY_VERIFY_WITH_TIMEOUT(m_a->value("renameDeviceDialog", "opened").toBool(), kWait);
        typeInto(*m_a, "nameField", newName);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(clickOnceReady(*m_a, "nameOkButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->value("renameProgressDialog", "visible").toBool(), kWait);
        QVERIFY(clickOnceReady(*m_a, "managementBackButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->shown("groupManagementScreen"), kWait);
        QCOMPARE(m_a->value("deviceName", "text").toString(), newName);

        QVERIFY(m_a->quit());
        QVERIFY(m_a->start());
        QTRY_VERIFY_WITH_TIMEOUT(m_a->shown("homeScreen"), kWait);
        QCOMPARE(m_a->value("deviceName", "text").toString(), newName);
    }
};

QTEST_GUILESS_MAIN(TestTwoInstances)
#include "tst_two_instances.moc"
