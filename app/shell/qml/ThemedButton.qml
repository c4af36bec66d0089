// A button in the application's colours: filled (the main action), tonal, outlined or text only,
// with an optional line icon before its text.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Button {
    id: button
    property string kind: "filled"  // filled, tonal, outlined or text
    property string iconName: ""
    // What the button started runs: a small loading indicator stands before the text.
    property bool loading: false
    readonly property bool hasIcon: iconName !== "" || loading
    readonly property color foreground: !button.enabled ? Theme.alpha(Theme.onSurface, 0.38)
             : button.kind === "filled" ? Theme.onPrimary
             : button.kind === "tonal" ? Theme.onSecondaryContainer : Theme.primary
    implicitHeight: 44
    // Enter presses a focused button as Space does.
    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && button.enabled) {
            event.accepted = true;
            button.clicked();
        }
    }
    leftPadding: hasIcon ? 16 : 24
    rightPadding: 24
    font: Theme.labelLarge
    contentItem: Item {
        readonly property real iconRoom: button.hasIcon ? 18 + row.spacing : 0
        // Whole pixels: a layout that rounds the button's width down must not cut the label.
        implicitWidth: Math.ceil(iconRoom + label.implicitWidth)
        implicitHeight: label.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            CommonCircleLoading {
                objectName: "buttonLoading"
                visible: button.loading
                anchors.verticalCenter: parent.verticalCenter
                size: 18; color: button.foreground
            }
            KitIcon {
                visible: button.iconName !== "" && !button.loading
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName; size: 18; color: button.foreground
            }
            Text {
                id: label
                objectName: "label"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, row.parent.width - row.parent.iconRoom))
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
