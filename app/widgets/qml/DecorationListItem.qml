// One row of a settings section: a filled card whose corners follow the row's position in its
// section (ItemPositionProvider), with a divider under every row but the last.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

CommonCard {
    id: row
    property string title
    property string subtitle
    property int titleLines: 1
    property int subtitleLines: 2
    property Component trailing: null
    property real horizontalInset: 16
    property real minVerticalInset: 6

    readonly property int position: ItemPositionProvider.position
    readonly property bool hasDivider: Geometry.rowHasDivider(position)

    type: CommonCard.Filled
    shape: ({
        topLeft: Geometry.rowTopRadius(position), topRight: Geometry.rowTopRadius(position),
        bottomRight: Geometry.rowBottomRadius(position), bottomLeft: Geometry.rowBottomRadius(position)
    })
    implicitWidth: 320
    implicitHeight: Math.max(54, tile.implicitHeight + 2 * minVerticalInset)

    contentItem: Item {
        RowLayout {
            id: tile
            anchors.fill: parent
            anchors.leftMargin: row.horizontalInset
            anchors.rightMargin: row.horizontalInset
            anchors.topMargin: row.minVerticalInset
            anchors.bottomMargin: row.minVerticalInset
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                TooltipText {
                    Layout.fillWidth: true
                    text: row.title
                    maxLines: row.titleLines
                    font: Theme.bodyLarge
                    color: Theme.onSurface
                }
                TooltipText {
                    Layout.fillWidth: true
                    visible: row.subtitle.length > 0
                    text: row.subtitle
                    maxLines: row.subtitleLines
                    font: Theme.bodyMedium
                    color: Theme.onSurfaceVariant
                }
            }
            Loader {
                Layout.alignment: Qt.AlignVCenter
                sourceComponent: row.trailing
                active: row.trailing !== null
            }
        }
        Rectangle {
            visible: row.hasDivider
            x: 14
            width: parent.width - 28
            y: parent.height - height
            height: 1
            color: Theme.outlineVariant
        }
    }
}
