/*
 * Checks paths from drops, pastes and the picker against the disk and the size limit before a
 * conversation uses them. Dropped files and pasted ones both go through addFiles, which appends to
 * the shared pending model; a picked file bypasses that model and is returned to the caller. A
 * paste tries files first, then a path given as text, then plain text. Outcomes meant for the user
 * leave through noticeRequested.
 */
#include "conversation/attachment_intake.h"

#include "config/debug_config.h"
#include "l10n/l10n.h"

#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace {
constexpr int kDropNoticeMs = 4000;
constexpr int kPickerNoticeMs = 3000;

// Folders and missing paths give false; a symbolic link counts as what it points to.
bool isExistingFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}
} // namespace

AttachmentIntake::AttachmentIntake(PendingAttachmentsModel &pending, FileTypeOf fileType, Clock clock, QObject *parent)
    : QObject(parent)
    , m_pending(pending)
    , m_fileType(std::move(fileType))
    , m_clock(std::move(clock))
{ }

QString AttachmentIntake::sizeInMb(qint64 bytes)
{
    // 1048576 is 1024 * 1024, so 26,214,400 bytes print as "25.0".
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

QString AttachmentIntake::mimeType(const QString &fileName)
{
    // Without a dot lastIndexOf gives -1, so mid(0) takes the whole name: a file called just "png"
    // maps to image/png. "a.tar.GZ" yields "gz", which is not in the table and falls back to
    // application/octet-stream.
    const QString extension = fileName.mid(fileName.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    static const QHash<QString, QString> types {
        { QStringLiteral("jpg"), QStringLiteral("image/jpeg") },
        { QStringLiteral("jpeg"), QStringLiteral("image/jpeg") },
        { QStringLiteral("png"), QStringLiteral("image/png") },
        { QStringLiteral("gif"), QStringLiteral("image/gif") },
        { QStringLiteral("mp4"), QStringLiteral("video/mp4") },
        { QStringLiteral("pdf"), QStringLiteral("application/pdf") },
        { QStringLiteral("txt"), QStringLiteral("text/plain") },
        { QStringLiteral("mp3"), QStringLiteral("audio/mpeg") },
    };
    return types.value(extension, QStringLiteral("application/octet-stream"));
}

// Ids rise strictly even if the clock steps back: clock readings 1000, 1000 and 998 give the ids
// 1000, 1001 and 1002.
QString AttachmentIntake::nextId()
{
    // Epoch milliseconds, moved on by one when two files arrive in the same
    // millisecond, so that removing one tile never removes another.
    m_lastIdMs = qMax(m_clock().toMSecsSinceEpoch(), m_lastIdMs + 1);
    return QString::number(m_lastIdMs);
}

int AttachmentIntake::addFiles(const QStringList &paths)
{
    int added = 0;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        const QString name = info.fileName();
        const qint64 size = info.size();
        // A file of exactly the limit is still accepted.
        if (size > kMaxFileBytes) {
            emit noticeRequested(
                NoticeKind::Warning, L10n::instance().texts()->fileTooLarge(name, sizeInMb(size)), kDropNoticeMs);
            continue;
        }
        m_pending.append(PendingAttachment { nextId(), name, size, m_fileType(name), path });
        ++added;
    }
    return added;
}

QStringList AttachmentIntake::clipboardFiles(const QMimeData *clipboard)
{
    QStringList files;
    if (!clipboard || !clipboard->hasUrls())
        return files;
    // Remote URLs, such as an image address copied from a browser, are left out, so a clipboard
    // holding only those falls through to its text in pasteIntoField.
    for (const QUrl &url : clipboard->urls()) {
        if (url.isLocalFile() && isExistingFile(url.toLocalFile()))
            files.append(url.toLocalFile());
    }
    return files;
}

AttachmentIntake::PasteResult AttachmentIntake::pasteIntoField(const QMimeData *clipboard)
{
    DebugConfig::copyPasteDebug(QStringLiteral("开始处理粘贴功能..."));
    // The kind starts as Nothing, which is what the last return reports when no branch below
    // applies.
    PasteResult result;
    const QStringList files = clipboardFiles(clipboard);
    // Files win over text: a clipboard that carries both is handled as files, and its text is
    // looked at only when no URL names an existing local file.
    if (!files.isEmpty()) {
        DebugConfig::copyPasteDebug(QStringLiteral("从剪贴板获取到 %1 个文件").arg(files.size()));
        addFiles(files);
        result.kind = PasteResult::Kind::Files;
        result.fileCount = int(files.size());
        emit noticeRequested(
            NoticeKind::Plain, L10n::instance().texts()->filesAddedFromClipboard(files.size()), kDropNoticeMs);
        return result;
    }
    if (clipboard && clipboard->hasText()) {
        // Trimming comes before the path test, so a path copied with a trailing line break still
        // finds its file.
        const QString text = clipboard->text().trimmed();
        if (isExistingFile(text)) {
            addFiles({ text });
            result.kind = PasteResult::Kind::Path;
            result.fileCount = 1;
            emit noticeRequested(NoticeKind::Plain,
                L10n::instance().texts()->fileAddedFromClipboard(QFileInfo(text).fileName()), kDropNoticeMs);
            return result;
        }
        result.kind = PasteResult::Kind::Text;
        result.text = text;
        emit noticeRequested(NoticeKind::Plain, L10n::instance().texts()->textPastedIntoInput(), kDropNoticeMs);
        return result;
    }
    DebugConfig::copyPasteDebug(QStringLiteral("❌ 剪贴板中没有找到可用内容"));
    emit noticeRequested(NoticeKind::Plain, L10n::instance().texts()->clipboardNothingToPaste(), kDropNoticeMs);
    return result;
}

QString AttachmentIntake::pasteOutsideField(const QMimeData *clipboard)
{
    // Static and without a notice: no text gives a null string, and unlike pasteIntoField the text
    // is neither trimmed nor tested as a path.
    if (!clipboard || !clipboard->hasText())
        return {};
    const QString text = clipboard->text();
    // Only the length is logged, so the pasted content stays out of the console.
    if (!text.isEmpty())
        DebugConfig::copyPasteDebug(QStringLiteral("粘贴文本到输入框: %1 个字符").arg(text.size()));
    return text;
}

std::optional<AttachmentIntake::PickedFile> AttachmentIntake::acceptPicked(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (info.size() > kMaxFileBytes) {
        emit noticeRequested(
            NoticeKind::Warning, L10n::instance().texts()->fileTooLarge(name, sizeInMb(info.size())), kPickerNoticeMs);
        return std::nullopt;
    }
    // The type comes from the name's extension alone; the file's content is not read.
    return PickedFile { path, name, mimeType(name) };
}
