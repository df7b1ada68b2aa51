#include "config/delay_scale.h"
#include "storage/conversation_store.h"
#include "storage/delivery_state.h"
#include "support/cutting_http_relay.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <chrono>

namespace {
using namespace std::chrono_literals;

constexpr int kWait = DrivenSteps::kStepWait;
// The instance's delays run this much faster, so its half minute after the start passes in a second or two.
constexpr double kInstanceScale = 0.05;
const QString kText = QStringLiteral("cut short by a crash");
const QString kFileName = QStringLiteral("cut short.bin");

using DrivenSteps::createGroup;
using DrivenSteps::registerAndAcceptTerms;
using DrivenSteps::typeInto;

// The records among `records` whose key holds the value.
int countWith(const QJsonArray &records, const QString &key, const QString &value)
{
    return int(std::count_if(
        records.begin(), records.end(), [&](const QJsonValue &record) { return record[key].toString() == value; }));
}

// The record among `records` whose key holds the value; an empty object when none does.
QJsonObject withValue(const QJsonArray &records, const QString &key, const QString &value)
{
    for (const QJsonValue &record : records) {
        if (record[key].toString() == value)
            return record.toObject();
    }
    return {};
}
} // namespace

// An instance killed (SIGKILL) while its text is sent and its file uploads,
// then started again on the folders it left: nothing carries the two sends
// any more. When the backend never took them (each request held there), both
// messages load as failed: drawn as a failed message is, with the red mark
// and without a spinner or an upload card, and stored so. When the backend
// took them and only its answers were held on the way back, the pass on open
// finds them among the device's own records: each is one row, sent, and the
// backend holds each once, also half a minute later.
class TestKilledMidSend : public QObject
{
    Q_OBJECT

    DevBackend m_backend;

    QString groupIdOf(const QString &groupName) const
    {
        for (const QJsonValue &group : m_backend.get("/state")["groups"].toObject()) {
            if (group["name"].toString() == groupName)
                return group["id"].toString();
        }
        return {};
    }

    // The conversation as the instance's file holds it; empty while it cannot be read.
    static QJsonArray stored(const DrivenInstance &instance, const QString &groupId)
    {
        QFile file(instance.home() + "/data/palimo/chat_data/" + ConversationStore::fileNameFor("group_" + groupId));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
    }

    // Registers the started instance and creates a group through its window; the group's id.
    QString registerInNewGroup(DrivenInstance &instance, const QString &groupName) const
    {
        registerAndAcceptTerms(instance);
        if (QTest::currentTestFailed())
            return {};
        createGroup(instance, groupName);
        if (QTest::currentTestFailed())
            return {};
        const QString groupId = groupIdOf(groupName);
        if (groupId.isEmpty())
            QTest::qFail("the backend holds no such group", __FILE__, __LINE__);
        return groupId;
    }

    // Sends kText, then a file of kFileName pasted into the input, through the window's controls.
    static void sendTextAndFile(DrivenInstance &instance)
    {
        typeInto(instance, "messageInput", kText);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(instance.key("Return"));
        QFile file(instance.home() + "/" + kFileName);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(20000, 'c')) == 20000);
        file.close();
        QVERIFY(instance.copyFile(file.fileName()));
        QTRY_VERIFY_WITH_TIMEOUT(instance.focus("messageInput"), kWait);
        QVERIFY(instance.key("Ctrl+V"));
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("pendingTile"), kWait);
        QVERIFY(instance.key("Return"));
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void aSendCutShortByACrashLoadsAsFailed()
    {
        DrivenInstance instance("killed-mid-send", m_backend);
        QVERIFY(instance.start());
        const QString groupId = registerInNewGroup(instance, "Crash test");
        if (QTest::currentTestFailed())
            return;

        // Both sends wait at the backend until the instance has gone.
        const QString textPath = "/api/messages/group/" + groupId + "/text";
        const QString filePath = "/api/messages/group/" + groupId + "/file";
        for (const QString &path : { textPath, filePath })
            m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", path } });
        sendTextAndFile(instance);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(
            m_backend.requests(textPath).size() == 1 && m_backend.requests(filePath).size() == 1, kWait);
        // Both records are stored on their way when the process dies.
        QTRY_VERIFY_WITH_TIMEOUT(withValue(stored(instance, groupId), "text", kText)["status"] == "sending"
                && withValue(stored(instance, groupId), "fileName", kFileName)["status"] == "uploading",
            kWait);
        QVERIFY(instance.kill());

        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("messageList"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(
            withValue(instance.rows("messageList"), "text", kText)["deliveryState"].toInt() == DeliveryState::Failed
                && withValue(instance.rows("messageList"), "fileName", kFileName)["deliveryState"].toInt()
                    == DeliveryState::Failed,
            kWait);
        // Drawn as failed messages are: the red mark beside each time, nothing
        // turning, no upload card with its cancel.
        QTRY_COMPARE_WITH_TIMEOUT(
            instance.drawn("bubbleStatusIcon", "name"), QJsonArray({ "errorOutline", "errorOutline" }), kWait);
        QCOMPARE(instance.drawn("bubbleStatusIcon", "color"), QJsonArray({ "#f44336", "#f44336" }));
        QCOMPARE(instance.drawn("bubbleSpinner", "visible"), QJsonArray());
        QCOMPARE(instance.drawn("uploadCard", "visible"), QJsonArray());
        // The file's card still shows the file.
        QCOMPARE(instance.drawn("filePreview", "visible"), QJsonArray({ true }));

        const QJsonObject text = withValue(stored(instance, groupId), "text", kText);
        const QJsonObject upload = withValue(stored(instance, groupId), "fileName", kFileName);
        QCOMPARE(text["status"].toString(), QString("failed"));
        QCOMPARE(upload["status"].toString(), QString("failed"));
        QCOMPARE(upload["isTemporary"], QJsonValue(false));
        // The backend never took either: both requests were still held when the process went.
        QVERIFY(m_backend.get("/state")["messages"].toObject().isEmpty());
        QVERIFY(instance.quit());
    }

    void aSendTheBackendTookBeforeACrashLoadsAsSent()
    {
        // The instance talks to the backend through a relay that keeps the
        // answers of the two sends: the backend stores each, its answer never arrives.
        CuttingHttpRelay relay(m_backend.port());
        QVERIFY(relay.listen());
        relay.hold = [](const CuttingHttpRelay::Exchange &exchange) {
            return exchange.method == "POST"
                && (exchange.requestBody.contains(kText.toUtf8()) || exchange.requestBody.contains(kFileName.toUtf8()));
        };
        DrivenInstance instance("killed-after-the-backend-took-it", m_backend);
        QFile settingsFile(instance.home() + "/config/palimo/settings.json");
        QVERIFY(settingsFile.open(QIODevice::ReadOnly));
        QJsonObject settings = QJsonDocument::fromJson(settingsFile.readAll()).object();
        settingsFile.close();
        settings.insert("serverRoot", relay.root().toString());
        QVERIFY(settingsFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settingsFile.write(QJsonDocument(settings).toJson());
        settingsFile.close();
        instance.setEnvironmentVariable("PALIMO_TEST_DELAY_SCALE", QString::number(kInstanceScale));

        QVERIFY(instance.start());
        const QString groupId = registerInNewGroup(instance, "Taken then crashed");
        if (QTest::currentTestFailed())
            return;

        sendTextAndFile(instance);
        if (QTest::currentTestFailed())
            return;
        const auto onTheBackend = [this](const QString &key, const QString &value) {
            QJsonArray messages;
            for (const QJsonValue &message : m_backend.get("/state")["messages"].toObject())
                messages.append(message);
            return countWith(messages, key, value);
        };
        // The backend holds both, the answers are on the relay, and the records are stored on their way.
        QTRY_VERIFY_WITH_TIMEOUT(
            onTheBackend("content", kText) == 1 && onTheBackend("fileName", kFileName) == 1 && relay.holds == 2, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(withValue(stored(instance, groupId), "text", kText)["status"] == "sending"
                && withValue(stored(instance, groupId), "fileName", kFileName)["status"] == "uploading",
            kWait);
        QVERIFY(instance.kill());

        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("messageList"), kWait);
        const auto settled = [&] {
            const QJsonArray rows = instance.rows("messageList");
            return countWith(rows, "text", kText) == 1 && countWith(rows, "fileName", kFileName) == 1
                && withValue(rows, "text", kText)["deliveryState"].toInt() == DeliveryState::Sent
                && withValue(rows, "fileName", kFileName)["deliveryState"].toInt() == DeliveryState::Sent;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(instance.drawn("bubbleStatusIcon", "name"), QJsonArray({ "check", "check" }), kWait);
        // The file's card shows the device's own copy.
        QCOMPARE(instance.drawn("filePreview", "visible"), QJsonArray({ true }));

        // Half a minute of the instance's life on (its delays scaled): the
        // reconnect and the catch-up that follow add no second row, nor send again.
        QTest::qWait(int(std::chrono::milliseconds(30s).count() * kInstanceScale));
        QVERIFY(settled());
        QCOMPARE(onTheBackend("content", kText), 1);
        QCOMPARE(onTheBackend("fileName", kFileName), 1);
        const QJsonObject text = withValue(stored(instance, groupId), "text", kText);
        const QJsonObject upload = withValue(stored(instance, groupId), "fileName", kFileName);
        QCOMPARE(text["status"].toString(), QString("sent"));
        QCOMPARE(upload["status"].toString(), QString("sent"));
        QVERIFY(upload["fileUrl"].toString().startsWith("/api/messages/files/"));
        QCOMPARE(countWith(stored(instance, groupId), "text", kText), 1);
        QCOMPARE(countWith(stored(instance, groupId), "fileName", kFileName), 1);
        QVERIFY(instance.quit());
    }
};

QTEST_GUILESS_MAIN(TestKilledMidSend)
#include "tst_killed_mid_send.moc"
