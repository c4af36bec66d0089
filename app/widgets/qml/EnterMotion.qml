// The one-shot entrance of a control: kind "scale" grows it from 0.7 while fading in (ease-in-out
// over 300 ms); kinds "slideX" and "slideY" slide it in over `distance` after `delay`. It starts
// when created, or shows the end at once when animations are off or `skip` is set.
import QtQuick
import Velora.Widgets

QtObject {
    id: m
    property string kind: "scale"
    property int delay: 0
    property real distance: 0
    property bool skip: false

    property MotionController controller: MotionController { duration: m.delay + 300 }

    readonly property real t: {
        const v = controller.value
        if (kind === "scale")
            return Motion.curve(Motion.EaseInOut, v)
        return delay > 0 ? Motion.interval(delay / (delay + 300), 1, v) : v
    }
    readonly property var values: kind === "scale" ? Motion.fadeScaleEnter(t)
                                                   : Motion.fadeSlideEnter(t, distance, kind === "slideX")
    readonly property real opacity: values.opacity
    readonly property real scale: kind === "scale" ? values.scale : 1
    readonly property real dx: kind === "scale" ? 0 : values.dx
    readonly property real dy: kind === "scale" ? 0 : values.dy

    Component.onCompleted: {
        if (skip || Motion.disableAnimations)
            controller.jumpTo(1)
        else
            controller.forward()
    }
}
