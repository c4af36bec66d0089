// An entrance item of the empty states: fades in and slides up from 12 below after its delay.
import QtQuick
import Velora.Widgets

Item {
    id: box
    property int delay: 0
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    readonly property EnterMotion motion: EnterMotion { kind: "slideY"; delay: box.delay; distance: 12 }
    Item {
        id: holder
        anchors.fill: parent
        opacity: box.motion.opacity
        transform: Translate { y: box.motion.dy }
    }
}
