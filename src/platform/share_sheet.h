#pragma once

#include "l10n/failure_text.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

class FileLauncher;
class QJSEngine;
class QQmlEngine;

// What is handed to the share sheet: files (local paths), a text, a subject.
struct ShareRequest
{
    QStringList files;
    QString text;
    QString subject;
};

// The system's share sheet: lets the user pass files or a text on to another application.
class ShareSheet
{
public:
    virtual ~ShareSheet() = default;

    // Completes when the sheet has closed: none, or what kept it from opening.
    virtual QCoro::Task<std::optional<FailureText>> share(ShareRequest request) = 0;

    static ShareSheet &instance();
};

// The desktop has no share sheet, so this application shows its own small
// one (ShareSheetDialog): the subject, the text and the file names, with
// copy to the clipboard (the text, else the files' paths) and open the folder
// of the first file. QML reads the one instance as a singleton.
// lifetime: app-wide
class DesktopShareSheet final : public QObject, public ShareSheet
{
    Q_OBJECT
    QML_NAMED_ELEMENT(ShareSheetState)
    QML_SINGLETON
    Q_PROPERTY(bool open READ isOpen NOTIFY requestChanged)
    Q_PROPERTY(QString subject READ subject NOTIFY requestChanged)
    Q_PROPERTY(QString text READ text NOTIFY requestChanged)
    Q_PROPERTY(QStringList fileNames READ fileNames NOTIFY requestChanged)

public:
    explicit DesktopShareSheet(FileLauncher &files, QObject *parent = nullptr);

    static DesktopShareSheet &desktopInstance();
    static DesktopShareSheet *create(QQmlEngine *, QJSEngine *engine);

    QCoro::Task<std::optional<FailureText>> share(ShareRequest request) override;

    bool isOpen() const { return m_open; }
    QString subject() const { return m_request.subject; }
    QString text() const { return m_request.text; }
    QStringList fileNames() const;

    Q_INVOKABLE void copyToClipboard();
    Q_INVOKABLE void openFolder();
    Q_INVOKABLE void close();

signals:
    void requestChanged();
    void closed();
    // The desktop showed neither the file nor its folder.
    void folderNotOpened();

private:
    QCoro::Task<> showInFileManager(QString path);

    FileLauncher &m_files;
    ShareRequest m_request;
    bool m_open = false;
};
