/*
 * Fills a randomly named file beside the target and renames it over the target at the end. The
 * calls run in the order open(), write() or writeFrom(), commit(). A step that fails goes through
 * fail(), which keeps the reason and drops the new file, and m_failed then blocks later writes and
 * the commit. The name in m_file tells cancel() whether there is a file to remove, so it is
 * cleared once the file is committed or turns out to belong to someone else.
 */
#include "platform/whole_file_writer.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <filesystem>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace {
// Attempts at a free name for the new file before giving up.
constexpr int kNameAttempts = 100;
// What follows the target's name in a new file's name: the mark, then random
// letters and digits. The mark is what tells this program's new files from a
// person's copies ("chat_g1.json.backup") at the start-up upkeep.
constexpr auto kNewFileMark = ".palimo-";
constexpr int kSuffixLength = 6;

QString newFileName(const QString &targetPath)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix(kSuffixLength, QChar());
    // The bound leaves out the terminating zero of the literal: 63 bytes give the indexes 0 to 61.
    for (QChar &character : suffix)
        character = QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))]);
    return targetPath + QLatin1String(kNewFileMark) + suffix;
}
} // namespace

WholeFileWriter::WholeFileWriter(QString targetPath, Sync sync)
    : m_targetPath(std::move(targetPath))
    , m_sync(sync)
{ }

WholeFileWriter::~WholeFileWriter()
{
    cancel();
}

bool WholeFileWriter::open()
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString name = newFileName(m_targetPath);
        // Claimed before the file is created, so the file never stands there unclaimed.
        ClaimedFiles::Claim claim = ClaimedFiles::claim(name);
        if (!claim.isHeld())
            continue;
        m_file.setFileName(name);
        // NewOnly makes the open fail on a name already taken, where a plain WriteOnly would
        // truncate that file.
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_claim = std::move(claim);
            break;
        }
        // Asked before the name is cleared, since exists() goes by it. A taken name is worth
        // another try; any other failure ends the attempts.
        const bool taken = m_file.exists();
        const QString error = m_file.errorString();
        // Not ours to remove, whichever way the open failed.
        m_file.setFileName(QString());
        if (!taken)
            return fail(error);
    }
    if (!m_file.isOpen())
        return fail(QStringLiteral("无法创建临时文件"));
    // A file replaced keeps who may read it.
    if (const QFileInfo target(m_targetPath); target.exists())
        m_file.setPermissions(target.permissions());
    return true;
}

bool WholeFileWriter::write(QByteArrayView bytes)
{
    if (m_failed)
        return false;
    if (!m_file.isOpen())
        return fail(QStringLiteral("文件未打开"));
    if (m_file.write(bytes.data(), bytes.size()) != bytes.size())
        return fail(m_file.errorString());
    m_written += bytes.size();
    return true;
}

bool WholeFileWriter::writeFrom(QIODevice &source)
{
    while (!source.atEnd()) {
        const QByteArray piece = source.read(1 << 20);
        // Nothing read before the end means that the source failed. Only the flag is set, so the
        // new file stays until cancel() or the destructor.
        if (piece.isEmpty()) {
            m_failed = true;
            return false;
        }
        if (!write(piece))
            return false;
    }
    return true;
}

bool WholeFileWriter::commit()
{
    if (m_failed)
        return false;
    if (!m_file.isOpen())
        return fail(QStringLiteral("文件未打开"));
    // A file system that keeps no such time leaves the time of the write.
    if (m_modificationTime.isValid())
        m_file.setFileTime(m_modificationTime, QFileDevice::FileModificationTime);
#ifdef Q_OS_UNIX
    // Has to come before the rename: otherwise a power loss could leave the target's name on a
    // file whose bytes never reached the disk.
    if (m_sync == Sync::ToDisk && ::fsync(m_file.handle()) != 0)
        return fail(QString::fromLocal8Bit(strerror(errno)));
#endif
    if (m_file.size() != m_written)
        return fail(QStringLiteral("写入的大小不符: %1 / %2").arg(m_file.size()).arg(m_written));
    m_file.close();
    if (m_file.error() != QFileDevice::NoError)
        return fail(m_file.errorString());
    std::error_code renameError;
    // On POSIX this replaces an existing target in one step, whereas QFile::rename() refuses when
    // the target exists.
    std::filesystem::rename(
        QFile::encodeName(m_file.fileName()).toStdString(), QFile::encodeName(m_targetPath).toStdString(), renameError);
    if (renameError)
        return fail(QString::fromStdString(renameError.message()));
    // With the name cleared, the destructor's cancel() does nothing.
    m_file.setFileName(QString());
    m_claim.release();
    return true;
}

void WholeFileWriter::cancel()
{
    if (m_file.fileName().isEmpty())
        return;
    m_file.close();
    m_file.remove();
    m_file.setFileName(QString());
    // Released last, once the file is gone.
    m_claim.release();
}

bool WholeFileWriter::fail(const QString &reason)
{
    m_failed = true;
    m_error = reason + QStringLiteral(": ") + m_targetPath;
    cancel();
    return false;
}

QString WholeFileWriter::targetOfNewFile(const QString &fileName)
{
    static const QRegularExpression newFile(QStringLiteral("^(.+)%1[A-Za-z0-9]{%2}$")
                                                .arg(QRegularExpression::escape(QLatin1String(kNewFileMark)))
                                                .arg(kSuffixLength));
    // "chat.json.palimo-aB3xY9" gives "chat.json"; "chat.json.palimo-aB3" gives an empty string,
    // as the suffix is too short.
    const QRegularExpressionMatch match = newFile.match(fileName);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool WholeFileWriter::writeFile(const QString &path, QByteArrayView bytes, Sync sync, QString *error)
{
    WholeFileWriter writer(path, sync);
    const bool written = writer.open() && writer.write(bytes) && writer.commit();
    if (!written && error)
        *error = writer.errorString();
    return written;
}
