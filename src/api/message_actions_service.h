#pragma once

#include "net/http_client.h"
#include "net/rest_result.h"
#include "utils/clock.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

class PreferencesStore;

// The outcome of a server action on messages: the reply body (a JSON object
// or list, other replies as text), or the refusal, whose text is for the user.
using ActionResult = RestResult<QJsonValue>;

// One favourite as "favorite_messages" keeps it, as JSON text: the message's
// "id", "text", "fileType", "fileName", "fileUrl", "timestamp" and
// "sourceDeviceId" (null where the message has none) and "favoriteTime", the
// local time of the favouring.
class FavoriteMessageEntry
{
public:
    FavoriteMessageEntry() = delete;
    static QJsonObject fromMessage(const QJsonObject &message, const QDateTime &favoriteTime);
};

// What a user can do with one message besides reading it: delete or revoke it
// on the server, delete many at once, keep it as a favourite on this device,
// copy its text and turn it into a text for forwarding. The server actions
// never fail: every failure is a result with a text to show. Requests go below
// the server root with the stored token, and give up after 30 s.
class MessageActionsService
{
public:
    static constexpr int kMaxBatchSize = 100;

    MessageActionsService(
        QUrl serverRoot, PreferencesStore &preferences, Clock clock = systemClock(), HttpClient http = HttpClient());
    // On the configured server root and the app-wide preferences.
    MessageActionsService();

    QCoro::Task<ActionResult> deleteMessage(QString messageId) const;
    QCoro::Task<ActionResult> revokeMessage(QString messageId) const;
    QCoro::Task<ActionResult> batchDeleteMessages(QStringList messageIds, QString reason) const;

    // Each answers false after logging a failure.
    bool favoriteMessage(const QJsonObject &message) const;
    // Removes every favourite of that id; true also when there was none.
    bool unfavoriteMessage(const QString &messageId) const;
    bool isMessageFavorited(const QString &messageId) const;
    bool copyMessageText(const QString &text) const;

    static QString formatMessageForForward(const QJsonObject &message);

private:
    struct Refusals
    {
        FailureText forbidden; // 403
        FailureText otherwise; // a failure that is no reply of the server
    };
    QCoro::Task<ActionResult> sendAction(QByteArray method, QString messageId, QString pathSuffix, QString query,
        QByteArray body, Refusals refusals) const;
    QList<std::pair<QByteArray, QByteArray>> _getHeaders() const;
    QStringList favorites() const;

    QUrl m_serverRoot;
    PreferencesStore &m_preferences;
    Clock m_clock;
    HttpClient m_http;
};
