#pragma once

#include "net/http_client.h"
#include "share/sent_share_records.h"
#include "utils/clock.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

class DeviceAuthService;
class LocalStorageService;
class PreferencesStore;
class ShareChannel;

// How a share run ended: everything sent, some of several files, or nothing.
enum class ShareOutcome { Sent, PartlySent, Failed };

// Where a share run's reports go: a title and a detail line at each step,
// never waited for. The report whose own words are the run's end carries its
// outcome; the run's other ends are its result alone.
class ShareProgress
{
public:
    using Listener = std::function<void(const QString &title, const QString &detail, std::optional<ShareOutcome> end)>;

    ShareProgress(Listener listener)
        : m_listener(std::move(listener))
    { }

    void operator()(const QString &title, const QString &detail) const { m_listener(title, detail, std::nullopt); }
    void end(const QString &title, const QString &detail, ShareOutcome outcome) const
    {
        m_listener(title, detail, outcome);
    }

private:
    Listener m_listener;
};

// The sender of a share that started the application: it confirms the share
// with the share channel, fetches its data, makes sure this device has a
// bearer token and a target group, sends the text or files to that group with
// its own REST requests, and records what was sent in the group's local
// conversation, so that the conversation shows it at once. Every step is
// reported through the progress; the run ends with its outcome. It keeps
// nothing between runs.
// lifetime: held by the caller
class BackgroundShareService
{
public:
    // Told once a run has registered this device, after the session is stored.
    using RegistrationListener = std::function<void()>;

    struct Services
    {
        ShareChannel &channel;
        PreferencesStore &preferences;
        LocalStorageService &storage;
        const DeviceAuthService &auth;
        QUrl apiBase;
        QUrl serverRoot;
        HttpClient http = HttpClient();
        Clock clock = systemClock();
        // The session holder, so that the window shows the session the run
        // began; none where nothing holds one.
        RegistrationListener registered = {};

        // The application's single instances and settings, and the listener
        // that setApplicationRegistrationListener gave.
        static Services application();
    };

    // The application's session holder, told of the registrations of the
    // runs on the application's services; an empty listener ends that.
    static void setApplicationRegistrationListener(RegistrationListener listener);

    // A stop requested while the run waits for the session's token ends the
    // run there: nothing is registered or sent.
    explicit BackgroundShareService(Services services, std::stop_token stop = {});

    // One run on the application's services. Never fails.
    static QCoro::Task<ShareOutcome> handleShareIntent(ShareProgress progress, std::stop_token stop = {});
    // One run. Never fails.
    QCoro::Task<ShareOutcome> run(ShareProgress progress) const;

    QCoro::Task<ShareOutcome> _handleShareInBackground(QVariantMap data, ShareProgress progress) const;
    QCoro::Task<bool> _sendTextMessage(QString groupId, QString text, QString token) const;
    QCoro::Task<bool> _sendFileMessage(
        QString groupId, QString filePath, QString fileName, QString mimeType, QString token) const;
    QCoro::Task<> _saveSharedFileAsLocalMessage(
        QString groupId, QString fileName, QString localPath, QString mimeType, QByteArray replyBody) const;
    QCoro::Task<> _saveSharedTextAsLocalMessage(QString groupId, QString text, QByteArray replyBody) const;

    static QString _getFileTypeFromMimeType(const QString &mimeType);
    // The MIME type of a multiple-share entry that came without one.
    static QString mimeTypeFromName(const QString &fileName);
    // Until the reply's status arrives: 60 s up to 10 MiB, 300 s above.
    static std::chrono::milliseconds uploadTimeout(qint64 fileSize);

    static constexpr qint64 kLargeFileBytes = 10485760;
    static constexpr int kAttemptsPerFile = 3;

private:
    QCoro::Task<ShareOutcome> sendEntries(
        QVariantList entries, QString groupId, QString token, ShareProgress progress) const;
    SentShareRecords records() const;
    QUrl messagesEndpoint(const QString &groupId, const QString &kind) const;

    Services m_services;
    std::stop_token m_stop;
};
