// The frame of a sheet's content: as a side sheet an app bar in the surface colour with the
// title, the actions and a close button; as a bottom sheet a drag handle above a transparent bar
// with a centred title and top corners of radius 28; as a page a plain header.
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
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                spacing: 0
                CommonIconButton {
                    visible: scaffold.sheetType !== SheetProvider.Page
                    iconName: "close"
                    tooltip: qsTr("Close")
                    onClicked: scaffold.closeRequested()
                }
                Text {
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    text: scaffold.title
                    elide: Text.ElideRight
                    horizontalAlignment: scaffold.sheetType === SheetProvider.BottomSheet ? Text.AlignHCenter : Text.AlignLeft
                    font: Theme.titleLarge
                    color: Theme.onSurface
                }
            }
        }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
