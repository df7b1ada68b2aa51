#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class RootNavigator;

// The question put to the user before the text of a "palimo:" link is sent:
// any web page can open such a link, so its text goes out only when the user
// says so, knowing the group it goes to. The dialog answers once; closing it
// counts as no.
class ShareLinkConfirmation : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the share intake")
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QString groupName READ groupName CONSTANT)

public:
    ShareLinkConfirmation(QString text, QString groupName, QObject *parent = nullptr);

    const QString &text() const { return m_text; }
    // The current group's name; empty when no group is current yet.
    const QString &groupName() const { return m_groupName; }
    Q_INVOKABLE void answer(bool send);

    // Shows the dialog on the navigator and completes with the answer; false
    // at once when the navigator cannot show it.
    static QCoro::Task<bool> ask(RootNavigator &navigator, QString text, QString groupName);

signals:
    void answered(bool send);

private:
    QString m_text;
    QString m_groupName;
    bool m_answered = false;
};
