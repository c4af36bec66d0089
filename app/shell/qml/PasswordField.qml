// A password field that starts hidden, with a button that shows or hides it.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

AppTextField {
    id: field
    property bool hidden: true
    echoMode: hidden ? TextInput.Password : TextInput.Normal
    rightPadding: 44
    // The eye: reachable with Tab after the field; Enter or Space shows or hides the password.
    AbstractButton {
        id: eye
        objectName: "passwordEye"
        anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: 6 }
        width: 36; height: 36
        focusPolicy: Qt.StrongFocus
        activeFocusOnTab: true
        checked: !field.hidden
        onClicked: field.hidden = !field.hidden
        Keys.onReturnPressed: field.hidden = !field.hidden
        Keys.onEnterPressed: field.hidden = !field.hidden
        Accessible.role: Accessible.CheckBox
        Accessible.name: qsTrId("password")
        background: Rectangle {
            radius: width / 2
            color: Theme.alpha(Theme.onSurfaceVariant, eye.down ? 0.1 : (eye.hovered ? 0.08 : 0))
        }
        contentItem: Item {
            // An eye: open while the password shows, struck through while it is hidden.
            Rectangle {
                anchors.centerIn: parent
                width: 18; height: 12; radius: 6
                color: "transparent"; border.width: 1.5; border.color: Theme.onSurfaceVariant
                Rectangle { anchors.centerIn: parent; width: 6; height: 6; radius: 3; color: Theme.onSurfaceVariant }
            }
            Rectangle {
                anchors.centerIn: parent
                visible: field.hidden
                width: 22; height: 1.5; rotation: -40
                color: Theme.onSurfaceVariant
            }
        }
        FocusRing { radius: width / 2 + gap; shown: eye.visualFocus }
    }
}
