// Writes of a small key while the store also holds a 20 MB value: with one row
// per key, the large value never slows the small write.
#include "storage/preferences_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
double medianMicros(PreferencesStore &store, int rounds)
{
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        store.setString(QStringLiteral("auth_token"), QStringLiteral("token-%1").arg(i));
        samples.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("prefs.sqlite")));
    const int rounds = 500;

    const double before = medianMicros(store, rounds);

    const QString big(20 * 1024 * 1024, QLatin1Char('x')); // 20 MB once encoded
    QElapsedTimer bigTimer;
    bigTimer.start();
    store.setString(QStringLiteral("backup_chat_group_1"), big);
    const double bigMs = double(bigTimer.nsecsElapsed()) / 1e6;

    const double after = medianMicros(store, rounds);

    std::printf("preferences: small write median %.1f us without, %.1f us with a 20 MB value stored "
                "(ratio %.2f); the 20 MB write itself took %.1f ms\n",
        before, after, after / before, bigMs);
    return 0;
}
