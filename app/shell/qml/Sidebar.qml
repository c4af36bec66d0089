// The sidebar: the application's mark and a rail of destinations (164 wide, icons 27) over a
// translucent dark fill with a one-pixel border on its right edge.
import QtQuick
import QtQuick.Shapes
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

    // The connector behind the rail's destinations: a translucent line from each icon to the
    // next, in the gaps between them.
    Item {
        id: connectorLayer
        x: column.x + rail.x
        y: column.y + rail.y
        Repeater {
            model: Math.max(0, sidebar.items.length - 1)
            delegate: Rectangle {
                required property int index
                objectName: "connector"
                readonly property real gap: 6
                readonly property real centreAbove: rail.topPadding + index * (rail.destinationHeight + rail.spacing)
                                                    + rail.destinationHeight / 2
                x: 10 + 27 / 2 - width / 2
                y: centreAbove + 27 / 2 + gap
                width: 2
                height: rail.destinationHeight + rail.spacing - 27 - 2 * gap
                radius: 1
                color: "#33A5B4FC"
            }
        }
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
            readonly property real destinationHeight: 48
            x: 12
            topPadding: 20
            spacing: 8
            Repeater {
                model: sidebar.items
                delegate: Rectangle {
                    id: destination
                    objectName: "destination:" + modelData.label
                    required property var modelData
                    required property int index
                    readonly property bool isSelected: index === sidebar.currentIndex
                    width: 164; height: rail.destinationHeight; radius: 14
                    activeFocusOnTab: true
                    focus: isSelected
                    // The keyboard's focus shows as a brighter border.
                    border.width: activeFocus ? 2 : 0
                    border.color: "#B3A5B4FC"
                    color: "transparent"
                    // How far the selected decoration is shown: it comes and goes over 180 ms
                    // along an ease-out-cubic curve.
                    readonly property MotionController fade: MotionController { duration: Motion.disableAnimations ? 0 : 180 }
                    // (Going, the decoration keeps value³ of itself: the same curve played from its end.)
                    readonly property real lit: fade.status === MotionController.Reverse
                                                ? Math.pow(fade.value, 3) : 1 - Math.pow(1 - fade.value, 3)
                    onIsSelectedChanged: isSelected ? fade.forward() : fade.reverse()
                    Component.onCompleted: if (isSelected) fade.jumpTo(1)
                    Accessible.role: Accessible.Button
                    Accessible.name: shell.pageTitle(modelData.label)
                    Accessible.checked: isSelected
                    // The selected look: a soft shadow below, a diagonal gradient fill and a
                    // one-pixel light border.
                    Item {
                        objectName: "selectedDecoration"
                        // Below the destination's own focus border.
                        z: -1
                        anchors.fill: parent
                        opacity: destination.lit
                        visible: opacity > 0
                        Repeater {
                            model: 3
                            Rectangle {
                                required property int index
                                x: -index; y: 3 + index
                                width: parent.width + 2 * index; height: parent.height
                                radius: destination.radius + index
                                color: "#1F000000"
                            }
                        }
                        Shape {
                            anchors.fill: parent
                            ShapePath {
                                id: outline
                                readonly property real w: destination.width - 1
                                readonly property real h: destination.height - 1
                                readonly property real r: destination.radius
                                strokeColor: "#40FFFFFF"
                                strokeWidth: 1
                                fillGradient: LinearGradient {
                                    x1: 0; y1: 0; x2: destination.width; y2: destination.height
                                    GradientStop { position: 0; color: "#3B3F7E" }
                                    GradientStop { position: 1; color: "#232852" }
                                }
                                startX: 0.5 + r; startY: 0.5
                                PathLine { x: 0.5 + outline.w - outline.r; y: 0.5 }
                                PathArc { x: 0.5 + outline.w; y: 0.5 + outline.r; radiusX: outline.r; radiusY: outline.r }
                                PathLine { x: 0.5 + outline.w; y: 0.5 + outline.h - outline.r }
                                PathArc { x: 0.5 + outline.w - outline.r; y: 0.5 + outline.h; radiusX: outline.r; radiusY: outline.r }
                                PathLine { x: 0.5 + outline.r; y: 0.5 + outline.h }
                                PathArc { x: 0.5; y: 0.5 + outline.h - outline.r; radiusX: outline.r; radiusY: outline.r }
                                PathLine { x: 0.5; y: 0.5 + outline.r }
                                PathArc { x: 0.5 + outline.r; y: 0.5; radiusX: outline.r; radiusY: outline.r }
                            }
                        }
                    }
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        spacing: 14
                        Item {
                            width: 27; height: 27
                            ShellIcon {
                                objectName: "destinationIcon"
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
