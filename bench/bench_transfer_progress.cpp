// UI-thread time of one transfer progress update in a conversation of 50,000
// messages: the record's progress keys change in the shared document, the
// list model reports the changed roles of that one row, and a list view shows
// the row with the progress in its delegate. Also counts model resets (none
// expected) and rows the view was told about.
#include "conversation/conversation_model.h"
#include "storage/conversation_document.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <algorithm>
#include <cstdio>

namespace {
// Times the same progress updates twice, first with only the document and its model, then with a
// live ListView attached, so the difference shows what the view adds. The updates go to the
// document, whose changes reach the model and from there the view and two counters. The counters
// run across both passes, which is why the expected row count is twice kUpdates.
constexpr int kMessages = 50'000;
constexpr int kUpdates = 2'000;

// Records one second apart in ascending order, all within one day. Every tenth, starting with m0,
// also carries file fields.
QList<QJsonObject> conversation()
{
    QList<QJsonObject> records;
    records.reserve(kMessages);
    const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < kMessages; ++i) {
        QJsonObject record { { "id", QStringLiteral("m%1").arg(i) }, { "text", QStringLiteral("message %1").arg(i) },
            { "timestamp", start.addSecs(i).toString(Qt::ISODateWithMs) }, { "isMe", i % 2 == 0 },
            { "status", "sent" } };
        if (i % 10 == 0) {
            record.insert("fileName", QStringLiteral("file%1.bin").arg(i));
            record.insert("fileUrl", QStringLiteral("/api/messages/files/f%1").arg(i));
            record.insert("fileSize", 200'000'000);
        }
        records.append(record);
    }
    return records;
}

// Microseconds per update.
struct Timing
{
    double meanUs = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// Each update changes the progress of `id`; the view's work runs in the same call.
Timing measure(ConversationDocument &document, const QString &id, bool withEvents)
{
    QList<qint64> nanos;
    nanos.reserve(kUpdates);
    QElapsedTimer timer;
    for (int i = 0; i < kUpdates; ++i) {
        // Runs from 0.0005 to 1, so each update differs from the one before, and the second pass
        // starts again from a different value than the first ended on.
        const double progress = double(i + 1) / kUpdates;
        timer.start();
        document.update(id,
            QJsonObject { { "downloadProgress", progress }, { "transferSpeed", 1024.0 + i },
                { "eta", qint64((1.0 - progress) * 200) } });
        // Inside the timed span, so that work the view has queued is charged to the update that
        // caused it.
        if (withEvents)
            QCoreApplication::processEvents();
        nanos.append(timer.nsecsElapsed());
    }
    std::sort(nanos.begin(), nanos.end());
    Timing timing;
    qint64 sum = 0;
    for (const qint64 each : std::as_const(nanos))
        sum += each;
    timing.meanUs = double(sum) / nanos.size() / 1000.0;
    // Index 1980 of the 2,000 sorted samples.
    timing.p99Us = double(nanos.at(nanos.size() * 99 / 100)) / 1000.0;
    timing.maxUs = double(nanos.last()) / 1000.0;
    return timing;
}
} // namespace

int main(int argc, char *argv[])
{
    // Must come before the application object, which loads the platform plugin in its constructor;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // The callback reports success at once and writes nothing, so no disk time enters the figures.
    ConversationDocument document(QStringLiteral("group_bench"), conversation(),
        [](ConversationDocument::Snapshot) -> QCoro::Task<bool> { co_return true; });
    ConversationModel model(QUrl(QStringLiteral("http://127.0.0.1:8900")));
    // The document lives on the stack, so the shared pointer gets a deleter that does nothing.
    // Being declared before the model, the document is also destroyed after it.
    model.setDocument(std::shared_ptr<ConversationDocument>(&document, [](ConversationDocument *) {}));
    int resets = 0;
    int changedRows = 0;
    // Connected after setDocument(), so a reset caused by attaching the document is not counted.
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex &from, const QModelIndex &to) { changedRows += to.row() - from.row() + 1; });

    // A file near the end, where the view stands.
    const QString id = QStringLiteral("m%1").arg(kMessages - 10);
    // Runs before any view exists. The id is m49990, a multiple of ten and therefore a record with
    // file fields.
    const Timing modelOnly = measure(document, id, false);

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(480, 800);
    // Must be set before the component is created, because the ListView binds to this name.
    view.rootContext()->setContextProperty(QStringLiteral("conversation"), &model);
    QQmlComponent component(view.engine());
    component.setData(R"(
        import QtQuick
        ListView {
            anchors.fill: parent
            model: conversation
            delegate: Column {
                width: ListView.view.width
                Text { text: model.text }
                Text { visible: model.fileName !== undefined; text: (model.fileName || "") + " " + Math.round((model.downloadProgress || 0) * 100) + "% " + Math.round(model.transferSpeed || 0) + " KB/s, " + (model.eta === undefined ? "" : model.eta + " s") }
            }
            Component.onCompleted: positionViewAtEnd()
        })",
        QUrl());
    QQuickItem *list = qobject_cast<QQuickItem *>(component.create(view.rootContext()));
    if (!list) {
        std::printf("list view failed: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    // An item created from a component has no visual parent yet; without one it would not be part
    // of the window's scene.
    list->setParentItem(view.contentItem());
    list->setSize(QSizeF(480, 800));
    view.show();
    // Lets the first layout and the jump to the end finish, so start-up work does not fall into
    // the first samples.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const Timing withView = measure(document, id, true);

    std::printf("conversation of %d messages, %d progress updates of one row\n", kMessages, kUpdates);
    std::printf("document + model: mean %.1f us, p99 %.1f us, max %.1f us per update\n", modelOnly.meanUs,
        modelOnly.p99Us, modelOnly.maxUs);
    std::printf("with the list view's delegate: mean %.1f us, p99 %.1f us, max %.1f us per update\n", withView.meanUs,
        withView.p99Us, withView.maxUs);
    // One row per update gives 4,000 over both passes; a higher number means updates touched other
    // rows as well.
    std::printf("model resets: %d, rows reported changed: %d (expected %d)\n", resets, changedRows, 2 * kUpdates);
    return 0;
}
