#pragma once

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class ConversationDocument;
class FileLauncher;
class MessageActionsService;
class MultiSelectController;
class ShareSheet;

// What the user can ask for one message. The order is the one the handler
// and the menu share; only copy, delete, share and open-location are offered.
namespace MessageAction {
Q_NAMESPACE
QML_ELEMENT

enum Value {
    Copy,
    Revoke,
    Delete,
    Forward,
    Favorite,
    Unfavorite,
    MultiSelect,
    SaveToLocal,
    ShareToSystem,
    OpenFileLocation
};
Q_ENUM_NS(Value)
} // namespace MessageAction

// The rows of a message's action sheet.
struct MessageActionRow
{
    MessageAction::Value action;
    QString icon; // a name of the Icon widget
    QString label;
    QColor color;
};

class MessageActionMenu
{
public:
    MessageActionMenu() = delete;

    // "text" present with a non-empty text form.
    static bool hasText(const QJsonObject &message);
    // "fileType" present and "fileName" with a non-empty text form.
    static bool hasFile(const QJsonObject &message);
    // Copy (with text), Share (with a file or text), Open File Location (with
    // a file), Delete (always); the same for own and others' messages.
    static QList<MessageActionRow> rows(const QJsonObject &message);
    // A message's value read as text: the empty text when missing or null.
    static QString textOf(const QJsonValue &value);
};

// Carries out the actions of one conversation screen on its messages: server
// work through MessageActionsService, the list through the conversation's
// document, files through the desktop's launcher and share sheet. Questions
// to the user (the confirmation dialog) and notices leave as signals; the
// view answers a question with answerConfirmation. A step that waited checks
// that the handler still exists before it shows or changes anything.
class MessageActionHandler : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the conversation screen")

public:
    struct Services
    {
        std::shared_ptr<MessageActionsService> actions;
        std::shared_ptr<ConversationDocument> document;
        FileLauncher *files = nullptr;
        ShareSheet *shareSheet = nullptr;
        QUrl serverRoot;
        // The file cache's copy of a downloaded URL (LocalStorageService::getFileFromCache).
        std::function<QCoro::Task<std::optional<QString>>(QString fileUrl)> cachedFile;
        // Downloads a file that is not on this device to keep it (the on-demand download).
        std::function<QCoro::Task<std::optional<QString>>(QString fileUrl, QString fileName)> downloadForSaving;
        MultiSelectController *multiSelect = nullptr;
    };

    explicit MessageActionHandler(Services services, QObject *parent = nullptr);

    // The desktop's launcher the screen's file actions go through (the previews' too).
    FileLauncher &files() const { return *m_services.files; }

    // The sheet's rows for QML: {action, icon, label, color}.
    Q_INVOKABLE QVariantList menuRows(const QVariantMap &message) const;
    // Runs the chosen action on the message.
    Q_INVOKABLE void trigger(int action, const QVariantMap &message);
    QCoro::Task<> handleMessageAction(MessageAction::Value action, QJsonObject message);

    QCoro::Task<> copyMessage(QJsonObject message);
    QCoro::Task<> deleteMessage(QString id);
    QCoro::Task<> revokeMessage(QString id);
    QCoro::Task<> shareMessageToSystem(QJsonObject message);
    QCoro::Task<> openFileLocationFromMessage(QJsonObject message);
    // Shows the file selected in the file manager, and tells whether it could.
    QCoro::Task<> openFileLocation(QString path);
    QCoro::Task<> batchShareToSystem(QList<QJsonObject> records);
    QCoro::Task<> batchDeleteMessages(QStringList ids);
    // Removes every record of that id from the list and stores it; cached files stay.
    QCoro::Task<> removeMessageFromLocal(QString id);
    // The context menus' delete: after the question, the message goes from
    // this device only (nothing is asked of the server; cached files stay).
    // A record without an id, or no longer listed, fails with the reason.
    Q_INVOKABLE void deleteSingleMessage(const QVariantMap &message);
    QCoro::Task<> deleteSingleMessageTask(QString id);

    // Completes with the user's answer; false when dismissed.
    QCoro::Task<bool> showConfirmDialog(QString title, QString content, QString confirmLabel, bool destructive);
    Q_INVOKABLE void answerConfirmation(bool confirmed);

signals:
    void confirmationRequested(
        const QString &title, const QString &content, const QString &confirmLabel, bool destructive);
    void confirmationAnswered(bool confirmed);
    // An invalid colour is the toolkit's default.
    void noticeRequested(const QString &text, const QColor &color, int durationMs);
    // Forward put this text into the input field.
    void inputTextReplaced(const QString &text);

private:
    // The local copy of a file message: its path when the file is there, else
    // the cache's, else (after the preparing notice) the on-demand download's.
    QCoro::Task<std::optional<QString>> localFileFor(QJsonObject message, QString preparingText, int preparingMs);
    void notice(const QString &text, const QColor &color = QColor(), int durationMs = 4000);

    Services m_services;
};
