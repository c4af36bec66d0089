// The frame of a sheet's content: as a side sheet an app bar in the surface colour with the
// title and a close button; as a bottom sheet a drag handle above a transparent bar with a
// centred title and a gap of 6 below it (the top corners of radius 28 are the sheet's); as a page
// a plain header. The sheet's `actions` (each an icon, a tooltip and an `onPressed` function) are
// icon buttons at the trailing end, tonal on a bottom sheet; with actions the close button leads.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

Rectangle {
    id: scaffold
    property string title
    property var actions: []
    // The close button's tooltip; the program gives its catalogue's text.
    property string closeTooltip: qsTr("Close")
    default property alias content: body.data
    readonly property int sheetType: SheetProvider.type
    signal closeRequested()

    color: Theme.surfaceContainerLow

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        // Drag handle of a bottom sheet.
        Item {
            Layout.fillWidth: true
            visible: scaffold.sheetType === SheetProvider.BottomSheet
            implicitHeight: 10
            SuperellipseRect {
                width: 28
                height: 4
                radius: 2
                y: 6
                anchors.horizontalCenter: parent.horizontalCenter
                color: Theme.onSurfaceVariant
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: scaffold.sheetType === SheetProvider.BottomSheet ? 48 : 64
            color: scaffold.sheetType === SheetProvider.SideSheet ? Theme.surface : "transparent"
            id: bar
            readonly property bool bottomSheet: scaffold.sheetType === SheetProvider.BottomSheet
            readonly property bool hasActions: scaffold.actions.length > 0
            // Without actions of its own the sheet's close button is its only action, at the
            // trailing end. A bottom sheet's title is centred over the whole bar.
            Text {
                x: bar.bottomSheet || bar.hasActions ? closeButton.width + 8 : 16
                width: bar.width - x - (bar.hasActions ? actionRow.width : closeButton.width) - 8
                anchors.verticalCenter: parent.verticalCenter
                text: scaffold.title
                elide: Text.ElideRight
                horizontalAlignment: bar.bottomSheet ? Text.AlignHCenter : Text.AlignLeft
                font.family: Theme.titleLarge.family
                font.weight: Theme.titleLarge.weight
                // 4 smaller than the title-large style on a bottom sheet.
                font.pixelSize: Theme.titleLarge.pixelSize - (bar.bottomSheet ? 4 : 0)
                color: Theme.onSurface
            }
            CommonIconButton {
                id: closeButton
                x: bar.hasActions ? 4 : bar.width - width - 4
                anchors.verticalCenter: parent.verticalCenter
                visible: scaffold.sheetType !== SheetProvider.Page
                iconName: "close"
                tooltip: scaffold.closeTooltip
                onClicked: scaffold.closeRequested()
            }
            Row {
                id: actionRow
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                Repeater {
                    model: scaffold.actions
                    CommonIconButton {
                        required property var modelData
                        iconName: modelData.icon
                        tooltip: modelData.tooltip || ""
                        tonal: bar.bottomSheet
                        onClicked: modelData.onPressed()
                    }
                }
            }
        }
        Item {
            Layout.fillWidth: true
            visible: bar.bottomSheet
            implicitHeight: 6
        }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
