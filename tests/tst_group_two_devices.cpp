#include "support/group_fixture.h"

#include <QtTest>

#include <memory>

namespace {
constexpr int kLongWait = 30000;

// The online flag of a device in the holder's current group, as presence set
// it (entries keyed by "id"); nullopt while the group does not list it.
std::optional<bool> onlineIn(const GroupProvider &holder, const QString &serverId)
{
    if (!holder.currentGroup())
        return std::nullopt;
    for (const QJsonValue &device : holder.currentGroup()->value("devices").toArray()) {
        if (device.toObject().value("id").toString() == serverId)
            return device.toObject().value("isOnline").toBool();
    }
    return std::nullopt;
}
} // namespace

// Two installations, each with its own data folder, machine, session, channel
// and group holder, against one backend: one creates a group, the other joins
// it by its code, and each sees the other come online and go offline.
class TestGroupTwoDevices : public QObject
{
    Q_OBJECT

    DevBackend m_backend;

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void createJoinAndPresence_data()
    {
        QTest::addColumn<QString>("presenceForm");
        QTest::newRow("dedicated events") << "dedicated";
        QTest::newRow("generic message events") << "message";
    }
    void createJoinAndPresence()
    {
        QFETCH(QString, presenceForm);
        m_backend.post("/reset", QJsonObject { { "state", true } });
        m_backend.post("/socket/presence", QJsonObject { { "form", presenceForm } });

        auto first = std::make_unique<GroupFixture>(m_backend, "machine-first");
        auto second = std::make_unique<GroupFixture>(m_backend, "machine-second");
        QVERIFY(first->registerDevice());
        QVERIFY(second->registerDevice());
        QVERIFY(first->dir.path() != second->dir.path());
        const QString firstId = first->serverDeviceId();
        const QString secondId = second->serverDeviceId();
        QVERIFY(!firstId.isEmpty() && !secondId.isEmpty() && firstId != secondId);

        for (GroupFixture *device : { first.get(), second.get() }) {
            QCoro::waitFor(device->holder.initialize());
            QVERIFY(device->holder.groups() && device->holder.groups()->isEmpty());
            QVERIFY(device->connect());
        }

        // The first device creates the group; the second joins with its code,
        // which it would read from the first device's owner (the backend keeps it).
        QVERIFY(awaitTask(first->holder.createGroup("Family")));
        const QString groupId = first->holder.currentGroupId();
        QVERIFY(!groupId.isEmpty());
        const QString code = m_backend.get("/state")
                                 .toObject()
                                 .value("groups")
                                 .toObject()
                                 .value(groupId)
                                 .toObject()
                                 .value("joinCode")
                                 .toString();
        QCOMPARE(code.size(), 8);
        QVERIFY(awaitTask(second->holder.joinGroup(code)));
        QCOMPARE(second->holder.currentGroupId(), groupId);
        QCOMPARE(second->preferences.getString("current_group_id").value_or(QString()), groupId);

        // The member list tells when each device joined: the creator first.
        const std::optional<QJsonArray> members = awaitTask(first->holder.getGroupMembers(groupId));
        QVERIFY(members && members->size() == 2);
        QHash<QString, QDateTime> joined;
        for (const QJsonValue &member : *members)
            joined.insert(
                member["deviceId"].toString(), QDateTime::fromString(member["joinedAt"].toString(), Qt::ISODateWithMs));
        QVERIFY(joined.value(firstId).isValid() && joined.value(secondId).isValid());
        QVERIFY(joined.value(firstId) <= joined.value(secondId));

        // Both online: each sees the other.
        QTRY_COMPARE_WITH_TIMEOUT(onlineIn(first->holder, secondId), std::optional<bool>(true), kLongWait);
        QTRY_COMPARE_WITH_TIMEOUT(onlineIn(second->holder, firstId), std::optional<bool>(true), kLongWait);
        QCOMPARE(first->holder.totalDevicesCount(), 2);

        // The second goes offline and comes back.
        second->service.disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(onlineIn(first->holder, secondId), std::optional<bool>(false), kLongWait);
        QVERIFY(second->connect());
        QTRY_COMPARE_WITH_TIMEOUT(onlineIn(first->holder, secondId), std::optional<bool>(true), kLongWait);

        // The first goes offline and comes back.
        first->service.disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(onlineIn(second->holder, firstId), std::optional<bool>(false), kLongWait);
        QVERIFY(first->connect());
        QTRY_COMPARE_WITH_TIMEOUT(onlineIn(second->holder, firstId), std::optional<bool>(true), kLongWait);

        // Each keeps itself online throughout.
        QCOMPARE(onlineIn(first->holder, firstId), std::optional<bool>(true));
        QCOMPARE(onlineIn(second->holder, secondId), std::optional<bool>(true));
    }
};

QTEST_GUILESS_MAIN(TestGroupTwoDevices)
#include "tst_group_two_devices.moc"
