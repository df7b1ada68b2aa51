#pragma once

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// The selection of the conversation screen's multi-select mode: the mode flag
// and the selected message ids (the text form of "id"; the empty text for a
// record without one) in the order they were added. Every change notifies once.
class MultiSelectController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the conversation screen")
    Q_PROPERTY(bool isMultiSelectMode READ isMultiSelectMode NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(QStringList selectedMessages READ selectedMessages NOTIFY changed)

public:
    using QObject::QObject;

    bool isMultiSelectMode() const { return m_mode; }
    int selectedCount() const { return int(m_selected.size()); }
    QStringList selectedMessages() const { return m_selected; }
    Q_INVOKABLE bool isSelected(const QString &id) const { return m_selected.contains(id); }

    Q_INVOKABLE void enterMultiSelectMode();
    // Also empties the selection.
    Q_INVOKABLE void exitMultiSelectMode();
    // Adds the id; leaves the mode flag as it is.
    Q_INVOKABLE void selectMessage(const QString &id);
    // Removing the last selected id ends the mode.
    Q_INVOKABLE void toggleMessage(const QString &id);

signals:
    void changed();

private:
    bool m_mode = false;
    QStringList m_selected;
};
