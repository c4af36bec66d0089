// An icon button. Cards that hand the Right arrow on leave it to an icon button that has focus.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Velora.Widgets

T.AbstractButton {
    id: button
    readonly property bool iconButton: true
    property string iconName: "placeholder"
    property string tooltip
    property bool tonal: false
    property color iconColor: tonal ? Theme.onSecondaryContainer : Theme.onSurfaceVariant

    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: tooltip

    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 600

    background: Rectangle {
        radius: width / 2
        color: button.tonal ? Theme.secondaryContainer : "transparent"
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Theme.alpha(button.iconColor,
                               button.down ? 0.1 : (button.visualFocus ? 0.1 : (button.hovered ? 0.08 : 0)))
        }
    }
    FocusRing { radius: width / 2 }
    contentItem: Item {
        KitIcon {
            anchors.centerIn: parent
            name: button.iconName
            size: 24
            color: button.iconColor
        }
    }
}
