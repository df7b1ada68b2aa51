/*
 * Edits one ordered id list and one mode flag, and each call ends in a single changed(), even when
 * nothing differs.
 */
#include "conversation/multi_select_controller.h"

void MultiSelectController::enterMultiSelectMode()
{
    m_mode = true;
    emit changed();
}

void MultiSelectController::exitMultiSelectMode()
{
    m_mode = false;
    m_selected.clear();
    emit changed();
}

void MultiSelectController::selectMessage(const QString &id)
{
    if (!m_selected.contains(id))
        m_selected.append(id);
    emit changed();
}

void MultiSelectController::toggleMessage(const QString &id)
{
    // removeOne() answers false for an absent id, so one call decides between removing and adding.
    if (!m_selected.removeOne(id))
        m_selected.append(id);
    if (m_selected.isEmpty())
        exitMultiSelectMode();
    else
        emit changed();
}
