import QtQuick

// Eight pixels of space before a list's first row or after its last, given as
// the list's header or footer. Kept in a file of its own and not bound
// (pragma ComponentBehavior): the ListView of Qt 6.4 builds its header and
// footer in a context of their own, which a bound file's components refuse.
Item {
    implicitHeight: 8
}
