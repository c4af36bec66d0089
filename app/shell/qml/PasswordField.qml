// A password field that starts hidden, with a button that shows or hides it.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

AppTextField {
    id: field
    property bool hidden: true
    echoMode: hidden ? TextInput.Password : TextInput.Normal
    rightPadding: 44
    Text {
        anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: 14 }
        text: field.hidden ? "◉" : "○"
        font.pixelSize: 18
        color: Theme.onSurfaceVariant
        Accessible.role: Accessible.Button
        MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: field.hidden = !field.hidden }
    }
}
