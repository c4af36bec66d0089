// The frame of a sheet's content: as a side sheet an app bar in the surface colour with the
// title and a close button; as a bottom sheet a drag handle above a transparent bar with a
// centred title (the top corners of radius 28 are the sheet's); as a page a plain header.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

Rectangle {
    id: scaffold
    property string title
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
            // Without actions of its own the sheet's close button is its only action, at the
            // trailing end. A bottom sheet's title is centred over the whole bar.
            Text {
                x: bar.bottomSheet ? closeButton.width + 8 : 16
                width: bar.width - x - closeButton.width - 8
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
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                visible: scaffold.sheetType !== SheetProvider.Page
                iconName: "close"
                tooltip: qsTr("Close")
                onClicked: scaffold.closeRequested()
            }
        }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
