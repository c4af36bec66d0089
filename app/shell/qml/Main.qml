// The main window: frameless, the window header above the sign-in gate, or only the start-up
// error screen when the first start phase failed.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import Velora.Widgets

Window {
    id: root
    property string failure: ""
    property string stackTrace: ""
    property bool initFailed: false

    flags: Qt.Window | Qt.FramelessWindowHint
    title: "Velora"
    color: Theme.background
    visible: false

    Loader {
        anchors.fill: parent
        sourceComponent: root.initFailed ? errorPage : appPage
    }

    Component {
        id: errorPage
        InitErrorScreen { failure: root.failure; stackTrace: root.stackTrace }
    }

    Component {
        id: appPage
        Item {
            WindowHeader { id: header; width: parent.width }
            AuthGate {
                anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
            }
            // The notices, newest first, at the top right under the header.
            Column {
                anchors { top: header.bottom; right: parent.right; topMargin: 8 }
                z: 10
                Repeater {
                    model: notices
                    delegate: NoticeCard { noticeModel: notices; anchors.right: parent ? parent.right : undefined }
                }
            }
            MessageDialog { id: messageDialog; parent: Overlay.overlay }
            PaymentDialogs {}
            Connections {
                target: shell
                function onDialogRequested(title, text, confirm, cancel, dismissible) {
                    messageDialog.ask(title, text, confirm, cancel, dismissible)
                }
            }
        }
    }
}
