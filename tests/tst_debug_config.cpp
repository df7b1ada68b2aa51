/*
 * Checks which messages reach the console and in what form, by swapping the console's sink for a
 * list and comparing that list with the expected lines. A table-driven test calls the print
 * functions directly; two others go through the installed Qt message handler, one with mixed C++
 * and QML output, one with a fatal message whose text has to land on stderr instead. The sink and
 * the handler outlive a single test, so both are put back after each one.
 */
#include "config/debug_config.h"
#include "utils/console.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>

#include <unistd.h>

class TestDebugConfig : public QObject
{
    Q_OBJECT

    QStringList m_lines;

private slots:
    // QtTest runs this before each data row too, so a row never sees lines collected by the row
    // before it.
    void init()
    {
        m_lines.clear();
        Console::setSink([this](const QString &line) { m_lines.append(line); });
    }
    // Runs even after a failed check has returned early from the test. The sink captures this
    // object and must not stay behind.
    void cleanup()
    {
        qInstallMessageHandler(nullptr);
        Console::setSink({});
    }

    void operations_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("error always prints") << "error"
                                             << ""
                                             << "x" << QStringList { "[ERROR] x" };
        QTest::newRow("copy/paste always prints") << "copyPaste"
                                                  << ""
                                                  << "y" << QStringList { "[COPY/PASTE] y" };
        QTest::newRow("debug COPY_PASTE") << "debug"
                                          << "COPY_PASTE"
                                          << "z" << QStringList { "[COPY/PASTE] z" };
        // Paired with the row above, this pins the module match as case-sensitive: COPY_PASTE
        // prints, copy_paste yields an empty list.
        QTest::newRow("debug copy_paste is another module") << "debug"
                                                            << "copy_paste"
                                                            << "z" << QStringList {};
        for (const char *module :
            { "MESSAGE", "WEBSOCKET", "FILE", "SYNC", "NETWORK", "UI", "APP", "GENERAL", "OTHER" })
            QTest::newRow(qPrintable(QStringLiteral("debug %1 silent").arg(module)))
                << "debug" << module << "m" << QStringList {};
        QTest::newRow("debug default module silent") << "debugDefault"
                                                     << ""
                                                     << "m" << QStringList {};
        QTest::newRow("global untagged dropped") << "global"
                                                 << ""
                                                 << "✅ [VERSION] 当前版本已是最新" << QStringList {};
        // The tag counts anywhere in the text, and the line passes through unchanged, with no
        // second prefix.
        QTest::newRow("global error in the middle") << "global"
                                                    << ""
                                                    << "a [ERROR] b" << QStringList { "a [ERROR] b" };
        QTest::newRow("global copy/paste tag") << "global"
                                               << ""
                                               << "[COPY/PASTE]x" << QStringList { "[COPY/PASTE]x" };
        QTest::newRow("global lower-case tag dropped") << "global"
                                                       << ""
                                                       << "[error] x" << QStringList {};
    }

    void operations()
    {
        QFETCH(QString, operation);
        QFETCH(QString, module);
        QFETCH(QString, message);
        QFETCH(QStringList, expected);

        if (operation == "error")
            DebugConfig::errorPrint(message);
        else if (operation == "copyPaste")
            DebugConfig::copyPasteDebug(message);
        else if (operation == "debug")
            DebugConfig::debugPrint(message, module);
        else if (operation == "debugDefault")
            DebugConfig::debugPrint(message);
        else
            DebugConfig::globalPrint(message);
        QCOMPARE(m_lines, expected);
    }

    // Of six messages three arrive: the qDebug line with an upper-case tag, the errorPrint line
    // exactly once, and the tagged QML line.
    void installedHandlerFiltersTheDebugChannel()
    {
        DebugConfig::installMessageHandler();
        qDebug("x [ERROR] y");
        qDebug("[error] x");
        qWarning("a toolkit warning without a tag");
        DebugConfig::errorPrint(QStringLiteral("plain"));

        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml\nQtObject { Component.onCompleted: { console.log('untagged');"
                          " console.log('[COPY/PASTE] tagged') } }",
            QUrl("inline.qml"));
        // create() runs Component.onCompleted before it returns, so both console.log calls have
        // happened by the comparison.
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));

        // The extra parentheses keep the macro from splitting the braced list at its commas.
        QCOMPARE(m_lines, (QStringList { "x [ERROR] y", "[ERROR] plain", "[COPY/PASTE] tagged" }));
    }

    void fatalMessagesReachStderr()
    {
        DebugConfig::installMessageHandler();
        // Installing a handler returns the previous one, so this call both fetches the handler
        // under test and restores Qt's default.
        const QtMessageHandler handler = qInstallMessageHandler(nullptr);
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Text already buffered must go to the real stderr, not into the capture file.
        std::fflush(stderr);
        const int savedStderr = ::dup(STDERR_FILENO);
        ::dup2(capture.handle(), STDERR_FILENO);
        // Qt aborts only after the handler returns; called directly, it just prints.
        handler(QtFatalMsg, QMessageLogContext(), QStringLiteral("could not connect to display"));
        // Flushed before the descriptor is switched back, or buffered output would miss the file.
        std::fflush(stderr);
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);

        // The duplicated descriptor shares the file's offset, which the write left at the end.
        QVERIFY(capture.seek(0));
        QCOMPARE(capture.readAll(), QByteArray("could not connect to display\n"));
        QVERIFY(m_lines.isEmpty()); // not the console's filtered channel
    }
};

QTEST_MAIN(TestDebugConfig)
#include "tst_debug_config.moc"
