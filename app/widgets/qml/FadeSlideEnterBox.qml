// Plays the fade-and-slide entrance once over its content, from `distance` to the left, after
// `delay` ms.
import QtQuick
import Velora.Widgets

Item {
    id: box
    property int delay: 0
    property real distance: 16
    property bool vertical: false
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    readonly property EnterMotion motion: EnterMotion {
        kind: box.vertical ? "slideY" : "slideX"
        delay: box.delay
        distance: box.distance
    }

    Item {
        id: holder
        anchors.fill: parent
        opacity: box.motion.opacity
        transform: Translate { x: box.motion.dx; y: box.motion.dy }
    }
}
