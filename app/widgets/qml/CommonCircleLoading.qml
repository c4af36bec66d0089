// The loading indicator: a Material shape that turns a quarter at every morph step while it
// changes to the next shape of its sequence.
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
        opacity: 1 - Motion.curve(Motion.EaseIn, loading.morph.value)
        angle: loading.baseRotation + 90 * Motion.curve(Motion.EmphasizedDecelerate, loading.morph.value)
    }
    MaterialShapeItem {
        anchors.fill: parent
        shape: loading.sequence[(loading.shapeIndex + 1) % loading.sequence.length]
        color: loading.color
        opacity: Motion.curve(Motion.EaseOut, loading.morph.value)
        angle: loading.baseRotation + 90 * Motion.curve(Motion.EmphasizedDecelerate, loading.morph.value)
    }
}
