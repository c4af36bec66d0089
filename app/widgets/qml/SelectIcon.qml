// The tick on a selected item: a circle in the inverse-primary colour.
import QtQuick
import Velora.Widgets

Rectangle {
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: Theme.inversePrimary
    KitIcon {
        anchors.centerIn: parent
        name: "check"
        size: 16
        color: Theme.onPrimary
    }
}
