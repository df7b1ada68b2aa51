/*
 * Loads a small QML scene whose labels are bound to L10n, then changes the locale from C++ and
 * reads the labels again. The scene is created once and kept, so a new text can only come from its
 * bindings being evaluated again. This works because the QML engine and the C++ code share one
 * L10n object, which the test checks before relying on it.
 */
#include "l10n/l10n.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <memory>

// QML reads its texts from the L10n singleton; a change of locale reaches every
// binding that shows one, plain texts and texts with arguments alike.
class TestLocalizedQml : public QObject
{
    Q_OBJECT

private slots:
    // The locale outlives the engine and the scene, so it is set back for whatever runs next.
    void cleanup() { L10n::instance().setLocale(AppLocale("en")); }

    void labelsFollowTheLocale()
    {
        QQmlEngine engine;
        // Lets the engine find the Palimo module in the resources built into the executable.
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import Palimo

            Column {
                property int count: 3
                Label { objectName: "slogan"; text: L10n.texts.appSlogan }
                Label { objectName: "history"; text: L10n.texts.loadedHistoryMessages(count) }
                Button { objectName: "delete"; text: L10n.texts.delete }
            }
        )",
            QUrl(QStringLiteral("qrc:/tests/Labels.qml")));
        // Declared after the engine so that the scene is destroyed first. A failed load gives
        // null, and the next check then prints the QML error.
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        // A missing item yields a readable marker such as "<missing slogan>", so the comparison
        // fails with a name instead of crashing.
        const auto textOf = [&root](const char *name) {
            QObject *item = root->findChild<QObject *>(QLatin1String(name));
            return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
        };

        // If the engine had made its own instance, the setLocale() calls below would not reach the
        // scene.
        QCOMPARE(engine.singletonInstance<L10n *>(qmlTypeId("Palimo", 1, 0, "L10n")), &L10n::instance());
        QCOMPARE(textOf("slogan"), "Your info, always around you");
        QCOMPARE(textOf("history"), "Loaded 3 historical messages");
        QCOMPARE(textOf("delete"), "Delete");

        QVERIFY(L10n::instance().setLocale(AppLocale("de")));
        QCOMPARE(textOf("slogan"), "Ihre Informationen, immer bei Ihnen");
        QCOMPARE(textOf("history"), "3 historische Nachrichten geladen");
        QCOMPARE(textOf("delete"), "Löschen");

        QVERIFY(L10n::instance().setLocale(AppLocale("zh", "Hant", "TW")));
        QCOMPARE(textOf("slogan"), "你的資訊，隨時在你身邊");
        QCOMPARE(textOf("history"), "已載入 3 則歷史訊息");
        QCOMPARE(textOf("delete"), "刪除");

        // The argument is live as well: changing count alone updates the text, still in the locale
        // set last.
        root->setProperty("count", 12);
        QCOMPARE(textOf("history"), "已載入 12 則歷史訊息");
    }
};

// Qt Quick Controls need a GUI application, so the guiless main would not do here.
QTEST_MAIN(TestLocalizedQml)
#include "tst_localized_qml.moc"
