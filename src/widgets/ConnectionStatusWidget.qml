pragma ComponentBehavior: Bound
import QtQuick
import Palimo

// The connection chip of the application's connection, placed with no
// arguments: ConnectionStatusWidget {}. Each one keeps its own throttling of
// device-status refreshes for as long as it lives.
ConnectionStatusChip {
    objectName: "connectionStatusWidget"
    status: ConnectionStatusState {}
}
