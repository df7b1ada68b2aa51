#pragma once

#include <QList>
#include <QThreadPool>
#include <QtConcurrent>

#include <numeric>

// Runs work(from, to) over [0, count): in chunks on the pool when there are
// enough items to be worth it, else at once on the calling thread. Returns
// when every chunk is done; the chunks must not touch each other's items.
template<typename Work> void forEachChunk(qsizetype count, QThreadPool *pool, Work work, qsizetype minimum = 2000)
{
    if (!pool || count < minimum) {
        work(qsizetype(0), count);
        return;
    }
    const qsizetype chunks = qMin<qsizetype>(count / 500, qMax(1, pool->maxThreadCount()) * 4);
    QList<qsizetype> chunkIndices(chunks);
    std::iota(chunkIndices.begin(), chunkIndices.end(), 0);
    QtConcurrent::blockingMap(
        pool, chunkIndices, [&](qsizetype chunk) { work(count * chunk / chunks, count * (chunk + 1) / chunks); });
}
