#pragma once

#include <QString>

#include <utility>

// The files that an operation of this process is making now (a writer's new
// file, a name reserved in the file cache), so that the start-up clean-up of
// what a crash left never takes one of them. One instance runs per data
// folder: a file there that no one here has claimed was left by a run that
// ended before it could remove it.
//
// A path is claimed before its file is made and let go only once the file is
// renamed, removed or kept for good, so a file that exists and is not claimed
// is never one that an operation here is about to use. Any thread may call.
class ClaimedFiles
{
public:
    // A claim on one path, held for as long as the object lives.
    class Claim
    {
    public:
        Claim() = default;
        ~Claim() { release(); }
        Claim(Claim &&other) noexcept;
        Claim &operator=(Claim &&other) noexcept;
        Claim(const Claim &) = delete;
        Claim &operator=(const Claim &) = delete;

        // False when the path was claimed already, by another operation.
        bool isHeld() const { return !m_key.isEmpty(); }
        void release();

    private:
        friend class ClaimedFiles;
        explicit Claim(QString key)
            : m_key(std::move(key))
        { }
        QString m_key;
    };

    // A claim that is not held when another one holds the path.
    static Claim claim(const QString &path);
    // Deletes the file unless a claim holds its path; whether it was deleted.
    static bool removeUnclaimed(const QString &path);
};
