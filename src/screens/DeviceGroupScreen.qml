import QtQuick
import Palimo

// The device list of one group, reached by its path; for now its frame only.
RoutePlaceholder {
    id: page

    objectName: "deviceGroupScreen"

    property string groupId

    readonly property var group: {
        const groups = app ? app.session.groups : [];
        for (let i = 0; i < groups.length; ++i) {
            if (String(groups[i].id) === groupId)
                return groups[i];
        }
        return null;
    }

    heading: group && group.name ? group.name : L10n.texts.deviceGroup
}
