#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>

// Video files that ffmpeg writes at test time, for the thumbnail and playback tests.
namespace VideoClips {

inline bool haveFfmpeg()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
}

// The common H.264 video with AAC sound in MP4, as phones and cameras write it:
// a plain picture of `colour` at 320 × 240 with a tone.
inline bool makeH264Clip(const QString &path, const QString &colour, int seconds)
{
    QProcess ffmpeg;
    ffmpeg.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
        { "-v", "error", "-f", "lavfi", "-i", "color=c=" + colour + ":size=320x240:rate=25", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100", "-t", QString::number(seconds), "-c:v", "libx264", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-shortest", "-y", path });
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

} // namespace VideoClips
