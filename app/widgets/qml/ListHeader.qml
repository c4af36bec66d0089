// The title row above a section: the title (at most two lines) and the section's actions.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

Item {
    id: header
    property string title
    default property alias actions: actionRow.data
    property real leftPadding: 16
    property real topPadding: 24
    property real rightPadding: 8
    property real bottomPadding: 8

    implicitWidth: leftPadding + titleText.implicitWidth + actionRow.implicitWidth + 8 + rightPadding
    implicitHeight: topPadding + Math.max(titleText.implicitHeight, actionRow.implicitHeight) + bottomPadding

    RowLayout {
        x: header.leftPadding
        y: header.topPadding
        width: header.width - header.leftPadding - header.rightPadding
        spacing: 0
        Text {
            id: titleText
            Layout.fillWidth: true
            text: header.title
            maximumLineCount: 2
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            elide: Text.ElideRight
            font: Theme.weight(Theme.labelLarge, 600)
            color: Theme.alpha(Theme.onSurfaceVariant, 0.8)
        }
        Row {
            id: actionRow
            spacing: 4
        }
        Item { implicitWidth: 8 }
    }
}
