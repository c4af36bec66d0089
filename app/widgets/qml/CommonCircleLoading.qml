// The loading indicator: a Material shape that turns a quarter at every morph step while it
// changes to the next shape of its sequence, each step driven by the morph spring.
import QtQuick
import Velora.Widgets

Item {
    id: loading
    property real size: 48
    property color color: Theme.primary
    property int shapeIndex: 0
    property real baseRotation: 90
    readonly property var sequence: [11, 4, 1, 6, 9, 5]
    readonly property MotionController morph: MotionController { duration: 650 }
    readonly property real step: Motion.loadingSpring(morph.value * morph.duration / 1000)

    implicitWidth: size
    implicitHeight: size

    Connections {
        target: loading.morph
        function onCompleted() {
            loading.shapeIndex = (loading.shapeIndex + 1) % loading.sequence.length
            loading.baseRotation = (loading.baseRotation + 90) % 360
            loading.morph.jumpTo(0)
            if (loading.visible && !Motion.disableAnimations)
                loading.morph.forward()
        }
    }
    Component.onCompleted: if (!Motion.disableAnimations) morph.forward()

    MaterialShapeItem {
        anchors.fill: parent
        shape: loading.sequence[loading.shapeIndex]
        color: loading.color
        opacity: Math.max(0, 1 - loading.step)
        angle: loading.baseRotation + 90 * loading.step
    }
    MaterialShapeItem {
        anchors.fill: parent
        shape: loading.sequence[(loading.shapeIndex + 1) % loading.sequence.length]
        color: loading.color
        opacity: Math.min(1, loading.step)
        angle: loading.baseRotation + 90 * loading.step
    }
}
