// The main window: frameless, the window header above the sign-in gate, or only the start-up
// error screen when the first start phase failed. The header stays above every modal (dialogs
// and sheets open below it, their dimming leaves it alone) and its buttons keep working while
// one is open.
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
    // Tooltips in the theme's inverse surface, not the style's light defaults.
    palette.toolTipBase: Theme.inverseSurface
    palette.toolTipText: Theme.onInverseSurface
    // How far modals keep from the top: the header's height while it is shown.
    readonly property real modalTopInset: initFailed ? 0 : 32

    Loader {
        anchors.fill: parent
        focus: true
        sourceComponent: root.initFailed ? errorPage : appPage
    }

    Component {
        id: errorPage
        InitErrorScreen { failure: root.failure; stackTrace: root.stackTrace }
    }

    Component {
        id: appPage
        FocusScope {
            focus: true
            AuthGate {
                id: gateView
                anchors { fill: parent; topMargin: header.height }
                focus: true
            }
            // The notices, newest first, at the top right: 88 down (the overlay offset) plus 8, so
            // they leave the header and the pages' top bars with their buttons free. Above the
            // popup layer like the header: a notice raised by a dialog or a sheet is read over it.
            Column {
                objectName: "noticeColumn"
                parent: root.contentItem
                anchors { top: parent ? parent.top : undefined; right: parent ? parent.right : undefined; topMargin: 88 + 8 }
                z: 2000000
                Repeater {
                    model: notices
                    delegate: NoticeCard { noticeModel: notices; anchors.right: parent ? parent.right : undefined }
                }
            }
            // A dialog that closes gives the keyboard back to the screen below it.
            MessageDialog { id: messageDialog; parent: Overlay.overlay; onClosed: gateView.forceActiveFocus() }
            PaymentDialogs {}
            // Above the popup layer of the window (whose own z is far above the content's).
            WindowHeader {
                id: header
                objectName: "windowHeader"
                parent: root.contentItem
                z: 3000000
                width: parent ? parent.width : 0
            }
            Connections {
                target: shell
                function onDialogRequested(title, text, confirm, cancel, dismissible) {
                    messageDialog.ask(title, text, confirm, cancel, dismissible)
                }
            }
        }
    }
}
