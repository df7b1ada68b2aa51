#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class RootNavigator;

// The question put to the user before the text of a "palimo:" link is sent:
// any web page can open such a link, so its text goes out only when the user
// says so. The dialog answers once; closing it counts as no.
class ShareLinkConfirmation : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the share intake")
    Q_PROPERTY(QString text READ text CONSTANT)

public:
    explicit ShareLinkConfirmation(QString text, QObject *parent = nullptr);

    const QString &text() const { return m_text; }
    Q_INVOKABLE void answer(bool send);

    // Shows the dialog on the navigator and completes with the answer; false
    // at once when the navigator cannot show it.
    static QCoro::Task<bool> ask(RootNavigator &navigator, QString text);

signals:
    void answered(bool send);

private:
    QString m_text;
    bool m_answered = false;
};
