#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>

// The floating notices at the bottom of the window. One shows at a time; a
// notice asked for while another shows waits until that one has gone, as the
// toolkit's snack-bars do. A notice may carry one action, a button with its
// label; pressing it runs the action once and takes the notice away.
class NoticeCenter : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The notices belong to the application root")
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    Q_PROPERTY(QColor color READ color NOTIFY currentChanged)
    Q_PROPERTY(QString icon READ icon NOTIFY currentChanged)
    // The label of the current notice's action; empty for none.
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY currentChanged)

public:
    static constexpr int kDefaultDurationMs = 4000;

    explicit NoticeCenter(QObject *parent = nullptr);

    bool showing() const { return m_showing; }
    QString text() const { return m_current.text; }
    QColor color() const { return m_current.color; }
    // The name of the Icon shown before the text; empty for none.
    QString icon() const { return m_current.icon; }
    QString actionLabel() const { return m_current.action.label; }
    int pendingCount() const { return int(m_pending.size()); }

    // What a notice's button runs. The action belongs to `owner`, the page
    // object whose work it does: once the owner has gone, the button does nothing.
    struct Action
    {
        QString label;
        QPointer<QObject> owner;
        std::function<void()> run;
    };

    // A notice in the given colour; an invalid colour is the toolkit's dark grey.
    Q_INVOKABLE void show(const QString &text, const QColor &color = QColor(), int durationMs = kDefaultDurationMs,
        const QString &icon = QString());
    // Red 0xFFF44336 and green 0xFF10B981, the colours of errors and successes.
    Q_INVOKABLE void showError(const QString &text, int durationMs = kDefaultDurationMs);
    Q_INVOKABLE void showSuccess(const QString &text, int durationMs = kDefaultDurationMs);
    void show(const QString &text, const QColor &color, int durationMs, const QString &icon, Action action);
    // Takes the current notice away at once; the next one waiting follows.
    Q_INVOKABLE void dismiss();
    // The current notice's button: runs its action when its owner still
    // lives, and takes the notice away.
    Q_INVOKABLE void triggerAction();

signals:
    void currentChanged();

private:
    struct Notice
    {
        QString text;
        QColor color;
        int durationMs = kDefaultDurationMs;
        QString icon;
        Action action;
    };

    void showNext();

    QQueue<Notice> m_pending;
    Notice m_current;
    bool m_showing = false;
    QTimer m_timer;
};
