#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class GroupProvider;
class NoticeCenter;

// The create-group dialog's work: one creation at a time with the trimmed
// name, and its notices. The dialog closes on a success and on a failure
// that the holder explains; otherwise it is editable again.
class CreateGroupFlow : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(GroupProvider *groups MEMBER m_groups NOTIFY collaboratorsChanged)
    Q_PROPERTY(NoticeCenter *notices MEMBER m_notices NOTIFY collaboratorsChanged)
    Q_PROPERTY(bool creating READ creating NOTIFY creatingChanged)

public:
    using QObject::QObject;

    bool creating() const { return m_creating; }

    // The Create button and Enter in the field; ignored while a creation runs.
    Q_INVOKABLE void submit(const QString &text);
    QCoro::Task<> create(QString text);

signals:
    void collaboratorsChanged();
    void creatingChanged();
    void finished();

private:
    void setCreating(bool creating);
    void notify(const QString &text, bool success);
    bool showsEmptyNameNotice() const;

    QPointer<GroupProvider> m_groups;
    QPointer<NoticeCenter> m_notices;
    bool m_creating = false;
};
