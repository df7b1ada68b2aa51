#pragma once

#include "platform/claimed_files.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QFile>
#include <QString>

// Writes a file whole, so that a full or failing disk never leaves a shortened
// or empty file where a good one was: the bytes go unbuffered into a new file
// beside the target, each write is checked, the size on disk is compared with
// what was handed over, and only then is the new file renamed over the target.
// After any failure the target is exactly as it was and the new file is gone.
// A crash can leave the new file behind: the target's name, ".palimo-" and six
// letters or digits, a mark that a person's own copies do not carry. The new
// file is claimed (ClaimedFiles) while it exists, so that a clean-up at start
// removes only those that no writer is filling.
//
// (A buffered write reports success for bytes that only reached the buffer;
// the disk's refusal then comes with the flush, which QSaveFile does not
// always pass on.)
class WholeFileWriter
{
public:
    // Whether the commit waits until the bytes are on the disk itself, which
    // also waits for whatever else the file system has pending.
    enum class Sync { ToDisk, Skip };

    WholeFileWriter(QString targetPath, Sync sync);
    // Removes the new file unless it was committed.
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter &) = delete;
    WholeFileWriter &operator=(const WholeFileWriter &) = delete;

    bool open();
    // Answers false once any write failed; the commit then fails too.
    bool write(QByteArrayView bytes);
    // Writes what is left of `source`, a piece at a time. False when a write
    // failed, or a read did: `source` then tells why, and errorString() is empty.
    bool writeFrom(QIODevice &source);
    // Renames the new file over the target when every byte is on disk.
    bool commit();
    // Drops the new file; the target stays as it was.
    void cancel();
    // The modification time the target gets, instead of the time of the write.
    void setModificationTime(const QDateTime &time) { m_modificationTime = time; }
    // Why the last step failed, with the path it concerned.
    const QString &errorString() const { return m_error; }

    // The whole of it for bytes at hand; on failure `error` tells why.
    static bool writeFile(const QString &path, QByteArrayView bytes, Sync sync, QString *error = nullptr);
    // The name of the target whose new file has this name; empty when the
    // name is none a writer gives.
    static QString targetOfNewFile(const QString &fileName);
    static bool isNewFile(const QString &fileName) { return !targetOfNewFile(fileName).isEmpty(); }

private:
    bool fail(const QString &reason);

    QString m_targetPath;
    Sync m_sync;
    QFile m_file;
    ClaimedFiles::Claim m_claim; // on m_file's name while it exists
    QDateTime m_modificationTime;
    qint64 m_written = 0;
    bool m_failed = false;
    QString m_error;
};
