#include "storage/conversation_store.h"
#include "storage/delivery_state.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
const QString kText = QStringLiteral("cut short by a crash");
const QString kFileName = QStringLiteral("cut short.bin");

using DrivenSteps::createGroup;
using DrivenSteps::registerAndAcceptTerms;
using DrivenSteps::typeInto;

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
// each request held at the backend so that the kill lands while both are on
// their way, then started again on the folders it left: nothing carries the
// two sends any more, so both messages load as failed. They are drawn as a
// failed message is, with the red mark and without a spinner or an upload
// card, and stored so.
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

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void aSendCutShortByACrashLoadsAsFailed()
    {
        DrivenInstance instance("killed-mid-send", m_backend);
        QVERIFY(instance.start());
        registerAndAcceptTerms(instance);
        if (QTest::currentTestFailed())
            return;
        createGroup(instance, "Crash test");
        if (QTest::currentTestFailed())
            return;
        const QString groupId = groupIdOf("Crash test");
        QVERIFY(!groupId.isEmpty());

        // Both sends wait at the backend until the instance has gone.
        const QString textPath = "/api/messages/group/" + groupId + "/text";
        const QString filePath = "/api/messages/group/" + groupId + "/file";
        for (const QString &path : { textPath, filePath })
            m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", path } });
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
};

QTEST_GUILESS_MAIN(TestKilledMidSend)
#include "tst_killed_mid_send.moc"
