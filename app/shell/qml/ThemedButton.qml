// A button in the application's colours: filled (the main action), tonal, outlined or text only,
// with an optional line icon before its text.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Button {
    id: button
    property string kind: "filled"  // filled, tonal, outlined or text
    property string iconName: ""
    readonly property color foreground: !button.enabled ? Theme.alpha(Theme.onSurface, 0.38)
             : button.kind === "filled" ? Theme.onPrimary
             : button.kind === "tonal" ? Theme.onSecondaryContainer : Theme.primary
    implicitHeight: 44
    leftPadding: iconName !== "" ? 16 : 24
    rightPadding: 24
    font: Theme.labelLarge
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: label.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 8
            KitIcon {
                visible: button.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName; size: 18; color: button.foreground
            }
            Text {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, row.width - (button.iconName !== "" ? 26 : 0))
                text: button.text
                font: button.font
                elide: Text.ElideRight
                color: button.foreground
            }
        }
    }
    FocusRing { radius: height / 2 }
    background: Rectangle {
        radius: height / 2
        color: button.kind === "text" || button.kind === "outlined"
               ? (button.hovered ? Theme.alpha(Theme.primary, 0.08) : "transparent")
             : !button.enabled ? Theme.alpha(Theme.onSurface, 0.12)
             : button.kind === "filled" ? Theme.primary : Theme.secondaryContainer
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: button.enabled ? Theme.outline : Theme.alpha(Theme.onSurface, 0.12)
        opacity: button.down ? 0.85 : 1
    }
}
