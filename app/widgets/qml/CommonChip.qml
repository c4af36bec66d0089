// A removable label: the text cut to one line and a close mark that calls `removed`.
import QtQuick
import Velora.Widgets

SuperellipseRect {
    id: chip
    property string label
    signal removed()

    readonly property real _fixed: 8 + 4 + 14 + 6
    implicitWidth: _fixed + text.implicitWidth
    implicitHeight: Math.max(text.implicitHeight, 14) + 6
    color: Theme.surfaceContainerHighest
    borderColor: Theme.outlineVariant
    borderWidth: 1
    radius: 8

    Text {
        id: text
        x: 8
        width: Math.max(0, chip.width - chip._fixed)
        anchors.verticalCenter: parent.verticalCenter
        text: chip.label
        font: Theme.labelMedium
        color: Theme.onSurfaceVariant
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    KitIcon {
        id: close
        x: chip.width - 6 - 14
        anchors.verticalCenter: parent.verticalCenter
        name: "close"
        size: 14
        color: Theme.onSurfaceVariant
        TapHandler { onTapped: chip.removed() }
    }
}
