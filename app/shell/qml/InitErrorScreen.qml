// The start-up failed: the error and its stack trace, selectable, and a button that copies both.
// Its texts are fixed English, not looked up.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Rectangle {
    id: page
    property string failure: ""
    property string stackTrace: ""
    color: Theme.surface

    Rectangle {
        id: titleBar
        width: parent.width; height: 56
        color: Theme.error
        Text { objectName: "initErrorTitle"; x: 16; anchors.verticalCenter: parent.verticalCenter; text: "Init Failed"; color: Theme.onError; font: Theme.titleLarge }
    }
    Flickable {
        anchors { top: titleBar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentHeight: body.implicitHeight + 32
        clip: true
        ScrollBar.vertical: CommonScrollBar { objectName: "initErrorScrollBar" }
        Column {
            id: body
            x: 16; y: 16
            width: page.width - 32
            Row {
                spacing: 12
                width: parent.width
                KitIcon { name: "warning"; size: 32; color: Theme.error }
                Text {
                    objectName: "initErrorHeadline"
                    width: parent.width - 44; wrapMode: Text.Wrap
                    anchors.verticalCenter: parent.verticalCenter
                    text: "The application encountered a critical error during startup and cannot continue."
                    font.pixelSize: 16; font.bold: true; color: Theme.onSurface
                }
            }
            Item { width: 1; height: 24 }
            Text { text: "Error Details:"; font.pixelSize: 15; font.bold: true; color: Theme.onSurface }
            Item { width: 1; height: 8 }
            Rectangle {
                width: parent.width; height: details.implicitHeight + 24; radius: 8
                color: Theme.alpha(Theme.errorContainer, 0.5); border.color: Theme.alpha(Theme.error, 0.5)
                TextEdit {
                    id: details
                    objectName: "initErrorDetails"
                    x: 12; y: 12; width: parent.width - 24
                    readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap
                    text: page.failure; font.weight: 600; color: Theme.onErrorContainer
                }
            }
            Item { width: 1; height: 24 }
            Text { text: "Stack Trace:"; font.pixelSize: 15; font.bold: true; color: Theme.onSurface }
            Item { width: 1; height: 8 }
            Rectangle {
                width: parent.width; height: trace.implicitHeight + 24; radius: 8
                color: Theme.alpha("#808080", 0.15); border.color: Theme.alpha("#808080", 0.5)
                TextEdit {
                    id: trace
                    objectName: "initErrorTrace"
                    x: 12; y: 12; width: parent.width - 24
                    readOnly: true; selectByMouse: true; wrapMode: TextEdit.WrapAnywhere
                    text: page.stackTrace; font.family: "monospace"; font.pixelSize: 12; color: Theme.onSurface
                }
            }
            Item { width: 1; height: 80 }
        }
    }
    Button {
        id: copy
        objectName: "copyDetails"
        anchors { right: parent.right; bottom: parent.bottom; margins: 16 }
        text: "Copy Details"
        implicitHeight: 56
        leftPadding: 20; rightPadding: 20
        // An extended floating button: the copy icon before its text.
        contentItem: Row {
            spacing: 8
            KitIcon { objectName: "copyIcon"; anchors.verticalCenter: parent.verticalCenter; name: "copy"; size: 18; color: Theme.onError }
            Text { anchors.verticalCenter: parent.verticalCenter; text: copy.text; font: Theme.labelLarge; color: Theme.onError }
        }
        background: Rectangle { radius: 16; color: Theme.error; opacity: copy.down ? 0.85 : 1 }
        onClicked: {
            shell.copyText("=== ERROR ===\n" + page.failure + "\n\n=== STACK TRACE ===\n" + page.stackTrace);
            snack.visible = true;
            snackTimer.restart();
        }
    }
    Rectangle {
        id: snack
        objectName: "initErrorSnack"
        visible: false
        anchors { horizontalCenter: parent.horizontalCenter; bottom: copy.top; bottomMargin: 12 }
        width: snackText.implicitWidth + 32; height: 44; radius: 6
        color: Theme.inverseSurface
        Text { id: snackText; objectName: "initErrorSnackText"; anchors.centerIn: parent; text: "Error details copied to clipboard"; color: Theme.onInverseSurface; font: Theme.bodyMedium }
        Timer { id: snackTimer; interval: 2000; onTriggered: snack.visible = false }
    }
}
