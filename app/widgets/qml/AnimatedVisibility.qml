// Shows and hides its content with a size change along the motion's axis, a fade and a slide
// (300 ms each way; standard-decelerate in, flipped standard-accelerate out). Hidden content takes
// no space, is dropped once hidden, and receives no pointer or focus.
import QtQuick
import Velora.Widgets

Item {
    id: box
    property bool shown: true
    // "sidebar": horizontal, top start, slides in from the left; "bottomNavigation": vertical,
    // bottom start, slides in from below.
    property string motion: "sidebar"
    property Component content

    readonly property bool horizontal: motion === "sidebar"
    readonly property MotionController controller: MotionController { duration: 300 }
    readonly property real progress: controller.status === MotionController.Reverse
                                     ? Motion.flippedCurve(Motion.StandardAccelerate, controller.value)
                                     : Motion.curve(Motion.StandardDecelerate, controller.value)
    property bool included: false

    clip: true
    enabled: shown
    activeFocusOnTab: false
    implicitWidth: horizontal ? (loader.item ? loader.item.implicitWidth * progress : 0)
                              : (loader.item ? loader.item.implicitWidth : 0)
    implicitHeight: horizontal ? (loader.item ? loader.item.implicitHeight : 0)
                               : (loader.item ? loader.item.implicitHeight * progress : 0)

    onShownChanged: {
        if (shown) {
            included = true
            controller.forward()
        } else {
            controller.reverse()
        }
    }
    Connections {
        target: box.controller
        function onDismissed() { if (!box.shown) box.included = false }
    }
    Component.onCompleted: {
        included = shown
        controller.jumpTo(shown ? 1 : 0)
    }

    Loader {
        id: loader
        active: box.included
        sourceComponent: box.content
        opacity: box.progress
        x: box.horizontal ? -(1 - box.progress) * width : 0
        y: box.horizontal ? 0 : box.height - height + (1 - box.progress) * height
        width: item ? item.implicitWidth : 0
        height: item ? item.implicitHeight : 0
    }
}
