#pragma once

#include "conversation/notice_kind.h"
#include "conversation/pending_attachments_model.h"
#include "utils/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QMimeData;

// Takes files into a conversation: dropped or pasted files wait in the
// pending-files strip; a file chosen in the picker is handed back for sending
// at once. Every route applies the same limit, 26,214,400 bytes (25 MiB), and
// reports a refusal through noticeRequested (NoticeKind::Warning: orange).
class AttachmentIntake : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxFileBytes = 26'214'400;

    // A file picked for sending: its path, name and the MIME type the upload names.
    struct PickedFile
    {
        QString path;
        QString name;
        QString mimeType;
    };

    // What a paste into the input field did; `text` is what goes into the field.
    struct PasteResult
    {
        enum class Kind { Files, Path, Text, Nothing } kind = Kind::Nothing;
        int fileCount = 0;
        QString text;
    };

    using FileTypeOf = std::function<QString(const QString &fileName)>;

    AttachmentIntake(
        PendingAttachmentsModel &pending, FileTypeOf fileType, Clock clock = systemClock(), QObject *parent = nullptr);

    // Dropped (or pasted) files: folders and paths that are gone are skipped
    // silently; a file over the limit is refused with a notice, the rest go on.
    // Answers how many entered the strip.
    int addFiles(const QStringList &paths);
    // Ctrl+V in the input field: the clipboard's files ("text/uri-list"), else
    // a path of an existing file given as text, else the text (trimmed) for the field.
    PasteResult pasteIntoField(const QMimeData *clipboard);
    // Ctrl+V elsewhere: the clipboard's text as it is, for the end of the field.
    static QString pasteOutsideField(const QMimeData *clipboard);
    // A file chosen in the picker; none (after the notice) when it is too large.
    std::optional<PickedFile> acceptPicked(const QString &path);

    static QString mimeType(const QString &fileName);
    // Bytes in MiB with one decimal, as the size notices show it.
    static QString sizeInMb(qint64 bytes);

signals:
    void noticeRequested(NoticeKind::Value kind, const QString &text, int durationMs);

private:
    // The local files of the clipboard's URI list that exist.
    static QStringList clipboardFiles(const QMimeData *clipboard);
    QString nextId();

    PendingAttachmentsModel &m_pending;
    FileTypeOf m_fileType;
    Clock m_clock;
    qint64 m_lastIdMs = 0;
};
