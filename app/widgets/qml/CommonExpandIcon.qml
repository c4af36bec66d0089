// The expand arrow that turns half a turn (200 ms) when `expanded` changes.
import QtQuick
import Velora.Widgets

KitIcon {
    id: icon
    property bool expanded: false
    readonly property MotionController controller: MotionController { duration: 200 }
    name: "expandMore"
    rotation: 180 * Motion.curve(Motion.Legacy, controller.value)
    onExpandedChanged: expanded ? controller.forward() : controller.reverse()
    Component.onCompleted: if (expanded) controller.jumpTo(1)
}
