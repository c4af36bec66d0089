// Plays the fade-and-scale entrance once over its content.
import QtQuick
import Velora.Widgets

Item {
    id: box
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    readonly property EnterMotion motion: EnterMotion { kind: "scale" }

    Item {
        id: holder
        anchors.fill: parent
        opacity: box.motion.opacity
        scale: box.motion.scale
    }
}
