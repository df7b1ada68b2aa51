pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palimo

// The application window: the navigator that shows the router's pages, and
// the notices. Dialogs open above the navigator, so they stay in front while
// the router changes pages.
ApplicationWindow {
    id: window

    required property MyApp app

    objectName: "mainWindow"
    width: 1100
    height: 720
    // The home window's 280 px group list beside a message pane of 360 px.
    minimumWidth: 640
    minimumHeight: 480
    visible: true
    title: "Palimo"

    Material.theme: Material.Light
    Material.primary: AppTheme.brand
    Material.accent: AppTheme.brand
    Material.background: AppTheme.surface
    Material.foreground: AppTheme.textPrimary
    color: AppTheme.surface
    // The height at the bottom of the window that notices keep clear of: a
    // page with a field there (the conversation's input) sets it.
    property real noticeClearance: 0

    readonly property var pageFiles: ({
        [AppRouter.SplashPage]: "screens/SplashScreen.qml",
        [AppRouter.LoginPage]: "screens/LoginScreen.qml",
        [AppRouter.HomePage]: "screens/HomeScreen.qml",
        [AppRouter.DeviceGroupPage]: "screens/DeviceGroupScreen.qml",
        [AppRouter.QrScanPage]: "screens/QrScanScreen.qml",
        [AppRouter.PathErrorPage]: "screens/PathErrorScreen.qml"
    })

    // Replaces the navigator's pages by the router's, bottom page first.
    function showRoute() {
        const items = [];
        for (const route of app.router.pages) {
            const properties = { app: window.app };
            if (route.page === AppRouter.DeviceGroupPage)
                properties.groupId = route.groupId;
            else if (route.page === AppRouter.PathErrorPage)
                properties.path = route.path;
            items.push(Qt.resolvedUrl(pageFiles[route.page]), properties);
        }
        if (navigator.depth === 0)
            navigator.push(items, StackView.Immediate);
        else
            navigator.replace(null, items);
    }

    StackView {
        id: navigator

        objectName: "rootNavigator"
        anchors.fill: parent

        replaceEnter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
        }
        replaceExit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 250; easing.type: Easing.InCubic }
        }
    }

    Connections {
        target: window.app.router
        function onPagesReplaced() { window.showRoute() }
    }

    // The share sheet of every page; the desktop has none of its own.
    ShareSheetDialog {
        notices: window.app.notices
    }

    NoticeBar {
        notices: window.app.notices
        bottomClearance: window.noticeClearance
    }

    Component.onCompleted: {
        showRoute();
        app.navigator.attach(navigator);
    }
}
