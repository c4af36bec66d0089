// A passive label on the chip surface.
import QtQuick
import Velora.Widgets

SuperellipseRect {
    id: chip
    property string label
    implicitWidth: text.implicitWidth + 8
    implicitHeight: text.implicitHeight + 4
    color: Theme.surfaceContainerHighest
    borderColor: Theme.outlineVariant
    borderWidth: 1
    radius: 8

    Text {
        id: text
        x: 4
        width: Math.max(0, chip.width - 8)
        anchors.verticalCenter: parent.verticalCenter
        text: chip.label
        font: Theme.labelSmall
        color: Theme.onSurfaceVariant
        elide: Text.ElideRight
        maximumLineCount: 1
    }
}
