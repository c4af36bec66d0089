// Preparing the authorized application failed: its error, a retry and the log-out.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import Velora.Widgets

Item {
    id: page
    property string text: ""
    readonly property alias support: supportDialog
    signal retry()
    Column {
        anchors.centerIn: parent
        width: parent.width - 48
        ShellIcon { objectName: "syncProblemIcon"; anchors.horizontalCenter: parent.horizontalCenter; name: "syncProblem"; size: 48; color: Theme.error }
        Item { width: 1; height: 16 }
        Text {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: qsTrId("configSyncFailed"); font: Theme.titleMedium; color: Theme.onSurface
        }
        Item { width: 1; height: 8 }
        Text {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: page.text; font: Theme.bodyMedium; color: Theme.onSurfaceVariant
        }
        Item { width: 1; height: 18 }
        ThemedButton {
            objectName: "syncRetry"
            kind: "tonal"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTrId("retry")
            onClicked: page.retry()
        }
        // Support can fix a profile that cannot be read.
        Item { width: 1; height: 8 }
        ThemedButton {
            objectName: "syncSupport"
            kind: "outlined"; iconName: "supportAgent"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTrId("contactSupport")
            onClicked: supportDialog.openFor(auth.username)
        }
        // Another account, or none, is always a way on.
        Item { width: 1; height: 8 }
        ThemedButton {
            objectName: "syncLogout"
            kind: "text"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTrId("logout")
            onClicked: auth.logout()
        }
    }
    SupportDialog { id: supportDialog; parent: Overlay.overlay }
}
