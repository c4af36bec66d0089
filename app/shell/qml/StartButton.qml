// The start button: enabled only with a profile, an authorized account and a plan that has not
// expired; a press turns the proxy on or off.
import QtQuick
import Velora.Widgets

Rectangle {
    id: button
    objectName: "startButton"
    readonly property bool allowed: shell.hasProfile && auth.phase === "authorized"
                                    && auth.expiresAt > new Date()
    readonly property string label: !allowed ? qsTrId("authorizationRequired")
                                  : shell.running ? qsTrId("stop") : qsTrId("start")
    implicitWidth: Math.max(140, text.implicitWidth + 72)
    implicitHeight: 56
    radius: 18
    color: !allowed ? Theme.alpha(Theme.onSurface, 0.12)
         : shell.running ? Theme.tertiaryContainer : Theme.primaryContainer
    Behavior on color { ColorAnimation { duration: Motion.disableAnimations ? 0 : 200 } }
    Accessible.role: Accessible.Button
    Accessible.name: label
    // Reachable with Tab while it can be pressed; Enter or Space presses it.
    activeFocusOnTab: allowed
    Keys.onReturnPressed: if (allowed) shell.toggleRunning()
    Keys.onEnterPressed: if (allowed) shell.toggleRunning()
    Keys.onSpacePressed: if (allowed) shell.toggleRunning()
    FocusRing { radius: button.radius + gap; shown: button.activeFocus }

    Row {
        anchors.centerIn: parent
        spacing: 10
        KitIcon {
            name: "flash"; size: 22; anchors.verticalCenter: parent.verticalCenter
            color: text.color
        }
        Text {
            id: text
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            font: Theme.labelLarge
            color: !button.allowed ? Theme.alpha(Theme.onSurface, 0.38)
                 : shell.running ? Theme.onTertiaryContainer : Theme.onPrimaryContainer
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.allowed
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: shell.toggleRunning()
    }
}
