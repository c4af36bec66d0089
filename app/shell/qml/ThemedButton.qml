// A button in the application's colours: filled (the main action), tonal or text only.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Button {
    id: button
    property string kind: "filled"  // filled, tonal or text
    implicitHeight: 44
    leftPadding: 24
    rightPadding: 24
    font: Theme.labelLarge
    contentItem: Text {
        text: button.text
        font: button.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: !button.enabled ? Theme.alpha(Theme.onSurface, 0.38)
             : button.kind === "filled" ? Theme.onPrimary
             : button.kind === "tonal" ? Theme.onSecondaryContainer : Theme.primary
    }
    FocusRing { radius: height / 2 }
    background: Rectangle {
        radius: height / 2
        color: button.kind === "text" ? (button.hovered ? Theme.alpha(Theme.primary, 0.08) : "transparent")
             : !button.enabled ? Theme.alpha(Theme.onSurface, 0.12)
             : button.kind === "filled" ? Theme.primary : Theme.secondaryContainer
        opacity: button.down ? 0.85 : 1
    }
}
