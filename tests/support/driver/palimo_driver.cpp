// The application as main starts it, with a test's hands on its window: a
// line command read from standard input acts on the window like a user (a
// click, key events, the clipboard) or reads what it shows, and one answer line
// goes to standard output, "ok[ VALUE]" or "error MESSAGE". What the
// application itself prints goes to standard error. The end of the input
// quits the application. Built for the tests only (support/driven_instance.h).
// PALIMO_TEST_DELAY_SCALE, when set, shortens the application's delays by
// that factor (DelayScale), so that a test sees minutes of its life in seconds.
//
//   shown NAME         ok true|false: the item named NAME and every item above it are visible
//   value NAME PROP    ok JSON: the property PROP of the object named NAME (a popup, an item)
//   drawn NAME PROP    ok JSON: a list of the property PROP of each item named NAME that is shown
//   click NAME         a left click in the middle of the item; an error, and no click, while it is
//                      hidden, disabled or still fading in (a page or a popup on its way)
//   focus NAME         gives the item the focus; ok true|false: it has the active focus
//   type TEXT          one key click per character of TEXT, to the window's focus item
//   key SEQUENCE       one key click of a key sequence such as "Return" or "Ctrl+V"
//   copy-file PATH     puts the file on the clipboard, as a file manager's Copy does
//   rows NAME          ok JSON: the rows of the view named NAME's model, each as {role: value}
//   quit               ends the application
#include "config/delay_scale.h"
#include "router/app_entry.h"
#include "router/my_app.h"
#include "support/quick_items.h"

#include <QAbstractItemModel>
#include <QClipboard>
#include <QGuiApplication>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMimeData>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTest>
#include <QUrl>

#include <unistd.h>

namespace {

class InstanceDriver : public QObject
{
public:
    InstanceDriver(MyApp &root, int answerFd)
        : QObject(&root)
        , m_window(root.window())
        , m_answerFd(answerFd)
        , m_input(STDIN_FILENO, QSocketNotifier::Read, this)
    {
        connect(&m_input, &QSocketNotifier::activated, this, &InstanceDriver::readInput);
        // As when the user brings the window to the front: key events reach its focus item.
        m_window->requestActivate();
    }

private:
    void readInput()
    {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            m_input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        m_pending.append(chunk, count);
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(end));
            m_pending.remove(0, end + 1);
            answer(run(line));
        }
    }

    void answer(const QString &line)
    {
        const QByteArray bytes = line.toUtf8() + '\n';
        for (qsizetype written = 0; written < bytes.size();) {
            const ssize_t count = ::write(m_answerFd, bytes.constData() + written, size_t(bytes.size() - written));
            if (count <= 0)
                return;
            written += count;
        }
    }

    // The entrances of this window's pages and popups fade in while they move:
    // a click before they end could miss what it aims at.
    static bool fullyOpaque(const QQuickItem *item)
    {
        qreal opacity = 1;
        for (const QQuickItem *at = item; at; at = at->parentItem())
            opacity *= at->opacity();
        return item && opacity == 1;
    }

    static QString ok(bool value) { return value ? QStringLiteral("ok true") : QStringLiteral("ok false"); }

    // A property as JSON; a script value (a delegate's modelData, say) as the value it holds.
    static QJsonValue propertyOf(const QObject *object, const QString &name)
    {
        QVariant property = object->property(name.toUtf8());
        if (property.metaType() == QMetaType::fromType<QJSValue>())
            property = property.value<QJSValue>().toVariant();
        return QJsonValue::fromVariant(property);
    }

    QString run(const QString &line)
    {
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        const QString verb = line.left(blank);
        const QString argument = blank < 0 ? QString() : line.mid(blank + 1);
        if (verb == QLatin1String("shown"))
            return ok(QuickItems::isShown(QuickItems::findItem(m_window, argument)));
        if (verb == QLatin1String("value")) {
            const QStringList parts = argument.split(QLatin1Char(' '));
            QObject *object = parts.size() == 2 ? QuickItems::find(m_window, parts.first()) : nullptr;
            if (!object)
                return QStringLiteral("error no %1").arg(parts.first());
            // A bare JSON value: the one element of an array, without its brackets.
            const QByteArray json
                = QJsonDocument(QJsonArray { propertyOf(object, parts.last()) }).toJson(QJsonDocument::Compact);
            return QStringLiteral("ok ") + QString::fromUtf8(json.mid(1, json.size() - 2));
        }
        if (verb == QLatin1String("drawn")) {
            const QStringList parts = argument.split(QLatin1Char(' '));
            if (parts.size() != 2)
                return QStringLiteral("error not a name and a property: %1").arg(argument);
            QJsonArray values;
            for (QQuickItem *item : QuickItems::findItems(m_window, parts.first())) {
                if (QuickItems::isShown(item))
                    values.append(propertyOf(item, parts.last()));
            }
            return QStringLiteral("ok ") + QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact));
        }
        if (verb == QLatin1String("click")) {
            if (!fullyOpaque(QuickItems::findItem(m_window, argument)) || !QuickItems::click(m_window, argument))
                return QStringLiteral("error %1 is not shown and enabled").arg(argument);
            return QStringLiteral("ok");
        }
        if (verb == QLatin1String("focus")) {
            QQuickItem *item = QuickItems::findItem(m_window, argument);
            if (!item)
                return QStringLiteral("error no %1").arg(argument);
            item->forceActiveFocus();
            return ok(item->hasActiveFocus());
        }
        if (verb == QLatin1String("type")) {
            for (const QChar character : argument) {
                // A key of its own for ASCII; other characters as a key event carrying the text.
                if (character.unicode() < 0x80)
                    QTest::keyClick(m_window, char(character.unicode()));
                else
                    QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_unknown, QString(character), Qt::NoModifier);
            }
            return QStringLiteral("ok");
        }
        if (verb == QLatin1String("key")) {
            const QKeySequence sequence(argument);
            if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown)
                return QStringLiteral("error not one key: %1").arg(argument);
            QTest::keyClick(m_window, sequence[0].key(), sequence[0].keyboardModifiers());
            return QStringLiteral("ok");
        }
        if (verb == QLatin1String("copy-file")) {
            auto *data = new QMimeData;
            data->setUrls({ QUrl::fromLocalFile(argument) });
            QGuiApplication::clipboard()->setMimeData(data);
            return QStringLiteral("ok");
        }
        if (verb == QLatin1String("rows"))
            return rowsOf(argument);
        if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
            return QStringLiteral("ok");
        }
        return QStringLiteral("error unknown command: %1").arg(line);
    }

    QString rowsOf(const QString &viewName) const
    {
        QQuickItem *view = QuickItems::findItem(m_window, viewName);
        const auto *model = view ? view->property("model").value<QAbstractItemModel *>() : nullptr;
        if (!model)
            return QStringLiteral("error no model under %1").arg(viewName);
        const QHash<int, QByteArray> roles = model->roleNames();
        QJsonArray rows;
        for (int row = 0; row < model->rowCount(); ++row) {
            QJsonObject values;
            const QModelIndex index = model->index(row, 0);
            for (auto role = roles.cbegin(); role != roles.cend(); ++role)
                values.insert(QString::fromUtf8(role.value()), QJsonValue::fromVariant(model->data(index, role.key())));
            rows.append(values);
        }
        return QStringLiteral("ok ") + QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    }

    QQuickWindow *m_window;
    int m_answerFd;
    QSocketNotifier m_input;
    QByteArray m_pending;
};

} // namespace

int main(int argc, char *argv[])
{
    // The answers own standard output; the application's own lines go to standard error.
    const int answerFd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    bool scaled = false;
    const double scale = qEnvironmentVariable("PALIMO_TEST_DELAY_SCALE").toDouble(&scaled);
    if (scaled && scale > 0)
        DelayScale::setFactorForTesting(scale);
    return runPalimo(argc, argv, [answerFd](MyApp &root) { new InstanceDriver(root, answerFd); });
}
