// The sidebar: the application's mark and a rail of destinations (164 wide, icons 27) over a
// translucent dark fill with a one-pixel border on its right edge.
import QtQuick
import Velora.Widgets

FocusScope {
    id: sidebar
    property var items: []
    property int currentIndex: 0
    signal selected(int index)
    property real lastWheel: -1e9

    Rectangle {
        anchors.fill: parent
        color: "#CC0B0F1E"
        Rectangle { anchors { right: parent.right; top: parent.top; bottom: parent.bottom } width: 1; color: "#33434E78" }
    }

    Column {
        id: column
        anchors.fill: parent
        Item { width: 1; height: 22 }
        // The application's logo, drawn 76 wide and 66 high.
        Rectangle {
            objectName: "appIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 76; height: 66; radius: 18
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#8B5CF6" }
                GradientStop { position: 1; color: "#38BDF8" }
            }
            Text { anchors.centerIn: parent; text: "V"; color: "white"; font.pixelSize: 34; font.bold: true }
        }
        Item { width: 1; height: 10 }
        Column {
            id: rail
            x: 12
            topPadding: 20
            spacing: 8
            Repeater {
                model: sidebar.items
                delegate: Rectangle {
                    id: destination
                    required property var modelData
                    required property int index
                    readonly property bool isSelected: index === sidebar.currentIndex
                    width: 164; height: 48; radius: 14
                    activeFocusOnTab: true
                    focus: isSelected
                    // The keyboard's focus shows as a brighter border.
                    border.width: activeFocus ? 2 : 1
                    border.color: activeFocus ? "#B3A5B4FC" : isSelected ? "#40FFFFFF" : "transparent"
                    color: isSelected ? "#2A2F5A" : "transparent"
                    Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.OutCubic } }
                    Accessible.role: Accessible.Button
                    Accessible.name: shell.pageTitle(modelData.label)
                    Accessible.checked: isSelected
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        spacing: 14
                        Item {
                            width: 27; height: 27
                            KitIcon {
                                anchors.centerIn: parent; size: 27; name: destination.modelData.icon
                                color: destination.isSelected ? "#F2F3FF" : "#9AA0C0"
                            }
                        }
                        Text {
                            width: 164 - 10 - 27 - 14 - 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: shell.pageTitle(destination.modelData.label)
                            maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
                            font.pixelSize: 14
                            font.weight: destination.isSelected ? 600 : 500
                            color: destination.isSelected ? "#F2F3FF" : "#9AA0C0"
                        }
                    }
                    MouseArea { anchors.fill: parent; onClicked: sidebar.selected(destination.index) }
                    Keys.onReturnPressed: sidebar.selected(index)
                    Keys.onSpacePressed: sidebar.selected(index)
                    Keys.onUpPressed: if (index > 0) rail.children[index - 1].forceActiveFocus()
                    Keys.onDownPressed: if (index < sidebar.items.length - 1) rail.children[index + 1].forceActiveFocus()
                }
            }
        }
    }

    // A wheel step selects the next or previous page, at most one step per 240 ms.
    WheelHandler {
        target: null
        onWheel: event => {
            const now = Date.now();
            if (now - sidebar.lastWheel < 240 || event.angleDelta.y === 0) return;
            sidebar.lastWheel = now;
            const next = sidebar.currentIndex + (event.angleDelta.y < 0 ? 1 : -1);
            if (next >= 0 && next < sidebar.items.length) sidebar.selected(next);
        }
    }
}
