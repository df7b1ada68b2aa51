// The identity members of DeviceAuthService: the local device id, its history
// of changes and this device's description.
#include "api/device_auth_service.h"
#include "utils/json_text.h"

#include "net/rest_path.h"
#include "platform/device_platform.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/iso_time.h"

#include <QJsonDocument>
#include <QUuid>

namespace {
const QString kDeviceIdKey = QStringLiteral("device_id");
const QString kDeviceIdTimestampKey = QStringLiteral("device_id_timestamp");
const QString kDeviceIdHistoryKey = QStringLiteral("device_id_history");
// Ten entries remain after each change is recorded; the oldest go first.
constexpr int kHistoryLimit = 10;

// RFC 4122 namespace for ISO OIDs.
const QUuid kOidNamespace(QStringLiteral("6ba7b812-9dad-11d1-80b4-00c04fd430c8"));

// An id without an underscore comes back whole, so two such ids match here only when they are
// identical. "ios_x_16.1" gives "ios".
QString beforeFirstUnderscore(const QString &id)
{
    const qsizetype at = id.indexOf(QLatin1Char('_'));
    return at < 0 ? id : id.left(at);
}

// The first "_"-separated segment that carries a version number ("16.1").
std::optional<QString> versionSegment(const QString &id)
{
    // The first segment with a dot wins, whatever it describes: "ios_systemVersion_16.1" gives
    // "16.1", while "ios_a1.2_16.1" would give "a1.2".
    for (const QString &segment : id.split(QLatin1Char('_'))) {
        if (segment.contains(QLatin1Char('.')))
            return segment;
    }
    return std::nullopt;
}
} // namespace

// The keys are what the record's readers see, so renaming one changes the format for them,
// toVariantMap() included.
QJsonObject DeviceInfoRecord::toJson() const
{
    return QJsonObject { { QStringLiteral("deviceId"), deviceId }, { QStringLiteral("name"), name },
        { QStringLiteral("type"), type }, { QStringLiteral("platform"), platform }, { QStringLiteral("model"), model },
        { QStringLiteral("language"), language } };
}

// Built from toJson() so that both forms carry the same keys and values.
QVariantMap DeviceInfoRecord::toVariantMap() const
{
    return toJson().toVariantMap();
}

// Gives the form in which an entry lies in the stored history list; entries written earlier keep
// the keys they were written with.
QJsonObject DeviceIdHistoryEntry::toJson() const
{
    return QJsonObject { { QStringLiteral("oldId"), oldId }, { QStringLiteral("newId"), newId },
        { QStringLiteral("reason"), reason }, { QStringLiteral("timestamp"), timestamp },
        { QStringLiteral("platform"), platform } };
}

// Picks a raw name from the best fact at hand (machine id, then computer and product name, then
// product name and time) and hashes it into a UUID. The same raw name gives the same id, so
// nothing has to be stored for a stable id to come out again.
DeviceAuthService::DerivedId DeviceAuthService::_generateStableDeviceId() const
{
    const auto facts = m_platform.readFacts();
    const QString prefix = m_platform.words().osName + QLatin1Char('_');
    DerivedId derived;
    QString rawName;
    if (const auto *error = std::get_if<QString>(&facts)) {
        Console::line(QStringLiteral("获取硬件信息失败: ") + *error + QStringLiteral("，使用备选方案"));
        // A fresh random UUID makes this name differ on each call, hence the cleared flag, which
        // lets getOrCreateDeviceId() prefer an id it stored before.
        rawName = QStringLiteral("fallback_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        derived.stable = false;
    } else {
        const DeviceFacts &device = std::get<DeviceFacts>(facts);
        // The machine id is used alone, so renaming the computer leaves the id as it is. With the
        // OS name "linux" and machine id "abc" the raw name is "linux_abc".
        if (!device.machineId.isEmpty()) {
            rawName = prefix + device.machineId;
        } else if (!device.computerName.isEmpty()) {
            // Here the computer name is part of the identity: the id still counts as stable, but
            // renaming the computer gives a new one.
            rawName = prefix + device.computerName + QLatin1Char('_') + device.productName;
        } else {
            // The product name alone would be shared by all machines of one model, so the current
            // milliseconds are added, and the result cannot be derived a second time.
            rawName = prefix + device.productName + QLatin1Char('_') + QString::number(m_clock().toMSecsSinceEpoch());
            derived.stable = false;
        }
    }
    // A version 5 UUID is a hash of namespace and name. Changing the namespace, the prefix or the
    // order of the parts above would give existing installations a new id and set off the
    // id-change handling.
    derived.id = QUuid::createUuidV5(kOidNamespace, rawName).toString(QUuid::WithoutBraces);
    return derived;
}

// Reconciles the derived id with the stored one. An unstable id is stored only when nothing is
// stored yet; later calls then keep it until the facts allow a stable id, which replaces it.
QCoro::Task<QString> DeviceAuthService::getOrCreateDeviceId() const
{
    // An empty stored value counts as none, so no change away from an empty id enters the history.
    std::optional<QString> stored = m_preferences.getString(kDeviceIdKey);
    if (stored && stored->isEmpty())
        stored.reset();
    const DerivedId derived = _generateStableDeviceId();

    // Nothing is written when the ids agree, so the stored timestamp stays that of the last time
    // the id was set.
    if (stored && *stored == derived.id) {
        Console::line(QStringLiteral("使用稳定设备ID: ") + derived.id);
        co_return derived.id;
    }
    // An id made from the time or a random value would change on every call;
    // the one stored earlier is this installation's identity.
    if (stored && !derived.stable) {
        Console::line(QStringLiteral("硬件信息不足以生成稳定设备ID，继续使用已保存的设备ID: ") + *stored);
        co_return *stored;
    }
    // The change is handled while the old id is still stored, so a run that ends during this wait
    // meets the same difference at its next start. On a first run there is no old id and no
    // history entry.
    if (stored)
        co_await _handleDeviceIdChange(*stored, derived.id);

    // The timestamp is written only after the id was. If either write fails the derived id is
    // still returned, and a stable one will be derived again next time.
    const bool written = m_preferences.setString(kDeviceIdKey, derived.id)
        && m_preferences.setString(kDeviceIdTimestampKey, IsoTime::toLocalString(m_clock()));
    if (!written) {
        Console::line(QStringLiteral("偏好设置不可用，返回基于硬件信息生成的设备ID: 无法写入偏好设置文件"));
        co_return derived.id;
    }
    Console::line(QStringLiteral("更新设备ID: ") + derived.id + QStringLiteral(" (基于硬件信息)"));
    co_return derived.id;
}

QCoro::Task<> DeviceAuthService::_handleDeviceIdChange(const QString &oldId, const QString &newId) const
{
    Console::line(QStringLiteral("🔄 检测到设备ID变化: ") + oldId + QStringLiteral(" -> ") + newId);
    const QString reason = _analyzeDeviceIdChange(oldId, newId);
    Console::line(QStringLiteral("📊 设备ID变化原因: ") + reason);

    // A missing history starts as an empty list. Stored text that is not a JSON list is left
    // untouched, and the method then ends without recording or notifying.
    const QString storedHistory = m_preferences.getString(kDeviceIdHistoryKey).value_or(QStringLiteral("[]"));
    const QJsonDocument document = QJsonDocument::fromJson(storedHistory.toUtf8());
    if (!document.isArray()) {
        Console::line(QStringLiteral("处理设备ID变化失败: 设备ID历史不是JSON列表"));
        co_return;
    }
    QJsonArray history = document.array();
    // The entry is filled by position, so these values must follow the field order of
    // DeviceIdHistoryEntry.
    history.append(
        DeviceIdHistoryEntry { oldId, newId, reason, IsoTime::toLocalString(m_clock()), m_platform.words().osName }
            .toJson());
    // Trimming after the append keeps the newest entries: ten stored plus one new make eleven, and
    // the first is dropped. The loop also shortens a longer list.
    while (history.size() > kHistoryLimit)
        history.removeFirst();
    if (!m_preferences.setString(
            kDeviceIdHistoryKey, QString::fromUtf8(QJsonDocument(history).toJson(QJsonDocument::Compact)))) {
        Console::line(QStringLiteral("处理设备ID变化失败: 无法写入偏好设置文件"));
        co_return;
    }

    // The wording of the reason decides whether the backend is told, so rewording the upgrade text
    // in _analyzeDeviceIdChange() must be matched here.
    if (reason.contains(QStringLiteral("系统升级")) || reason.contains(QLatin1String("system upgrade")))
        co_await _notifyServerDeviceIdMigration(oldId, newId);
}

// The platform comparison comes first, so the later branches may test the old platform alone: both
// are equal by then.
QString DeviceAuthService::_analyzeDeviceIdChange(const QString &oldId, const QString &newId)
{
    const QString oldPlatform = beforeFirstUnderscore(oldId);
    const QString newPlatform = beforeFirstUnderscore(newId);
    if (oldPlatform != newPlatform)
        return QStringLiteral("平台变更: ") + oldPlatform + QStringLiteral(" -> ") + newPlatform;

    if (oldPlatform == QLatin1String("ios")) {
        const QLatin1String systemVersion("systemVersion");
        // Versions are compared only when both ids carry the marker. Equal versions fall through
        // to the general iOS reason below.
        if (oldId.contains(systemVersion) && newId.contains(systemVersion)) {
            const std::optional<QString> oldVersion = versionSegment(oldId);
            const std::optional<QString> newVersion = versionSegment(newId);
            if (!oldVersion || !newVersion)
                return QStringLiteral("设备ID变化分析失败: 设备ID中没有系统版本号");
            if (*oldVersion != *newVersion)
                return QStringLiteral("iOS系统升级: ") + *oldVersion + QStringLiteral(" -> ") + *newVersion;
        }
        return QStringLiteral("iOS设备信息变化");
    }
    if (oldPlatform == QLatin1String("android"))
        return QStringLiteral("Android设备信息变化");
    if (oldPlatform == QLatin1String("web"))
        return QStringLiteral("Web环境重新加载");
    if (oldPlatform == QLatin1String("macos"))
        return QStringLiteral("macOS设备信息变化");
    if (oldPlatform == QLatin1String("windows"))
        return QStringLiteral("Windows设备信息变化");
    if (oldPlatform == QLatin1String("linux"))
        return QStringLiteral("Linux设备信息变化");
    return QStringLiteral("未知设备ID变化");
}

// The outcome is only logged. The caller stores the new id whether or not the backend accepted the
// migration, and nothing here repeats a failed notice.
QCoro::Task<> DeviceAuthService::_notifyServerDeviceIdMigration(const QString &oldId, const QString &newId) const
{
    // Without a token the request could not be authorised, so it is skipped rather than sent.
    const std::optional<QString> token = getAuthToken();
    if (!token) {
        Console::line(QStringLiteral("⚠️ 未找到认证令牌，跳过服务器迁移通知"));
        co_return;
    }
    Console::line(QStringLiteral("📡 通知服务器设备ID迁移: ") + oldId + QStringLiteral(" -> ") + newId);

    HttpRequest request;
    request.method = "POST";
    request.url = RestPath::below(m_apiBase, QStringLiteral("/device-auth/migrate-device-id"));
    request.headers = { { "Authorization", bearer(*token) }, { "Content-Type", "application/json" } };
    // The reason is worked out again from the same two ids; as the analysis is pure, it matches
    // the one in the history.
    request.body = QJsonDocument(
        QJsonObject { { QStringLiteral("oldDeviceId"), oldId }, { QStringLiteral("newDeviceId"), newId },
            { QStringLiteral("migrationReason"), _analyzeDeviceIdChange(oldId, newId) },
            { QStringLiteral("timestamp"), IsoTime::toLocalString(m_clock()) } })
                       .toJson(QJsonDocument::Compact);
    // The id is awaited by every group request; a silent backend must not hold it.
    request.timeout = std::chrono::seconds(30);
    const HttpResponse response = co_await m_http.send(request);

    // Status 0 means that no HTTP answer came, so the transport's error text is logged in place of
    // a status.
    if (response.status == 200)
        Console::line(QStringLiteral("✅ 服务器设备ID迁移成功"));
    else if (response.status != 0)
        Console::line(QStringLiteral("⚠️ 服务器设备ID迁移失败: ") + QString::number(response.status));
    else
        Console::line(QStringLiteral("❌ 服务器设备ID迁移请求失败: ") + response.errorText);
}

// The id is settled before the facts are read for the record, so a failure here may still leave a
// newly stored id behind.
QCoro::Task<RestResult<DeviceInfoRecord>> DeviceAuthService::getDeviceInfo() const
{
    const QString deviceId = co_await getOrCreateDeviceId();
    const auto facts = m_platform.readFacts();
    if (const auto *error = std::get_if<QString>(&facts))
        co_return RestResult<DeviceInfoRecord>::failure(
            FailureText::withoutKey(QStringLiteral("获取设备信息失败")).withDetail(FailureText::asIs(*error)));

    const PlatformWords words = m_platform.words();
    // Filled by position in the field order of DeviceInfoRecord; swapping two strings would
    // compile and mislabel them.
    DeviceInfoRecord record { deviceId, std::get<DeviceFacts>(facts).computerName, words.deviceType, words.platform,
        words.model, _getDeviceLanguage() };
    Console::line(QStringLiteral("设备信息: ") + jsonText(record.toJson()));
    co_return record;
}

QString DeviceAuthService::_getDeviceLanguage() const
{
    // Only the language part is returned, without the region: a de_AT locale gives "de".
    const QLocale::Language language = m_platform.locale().language();
    if (language == QLocale::C || language == QLocale::AnyLanguage) {
        Console::line(QStringLiteral("获取设备语言失败: 系统区域设置未指明语言"));
        return QStringLiteral("zh");
    }
    return QLocale::languageToCode(language);
}
