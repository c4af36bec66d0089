// Fade-through switch to a new instance of `content` whenever `key` changes: the old one fades out
// over the first 35 % of 300 ms, then the new one fades in and grows from 0.92 (never reversed;
// instant when animations are off). The instances are stacked and centred.
import QtQuick
import Velora.Widgets

Item {
    id: box
    property var key
    property Component content
    readonly property int count: entries.count
    property int _serial: 0
    property bool _ready: false

    ListModel { id: entries }

    function _remove(serial) {
        for (let i = 0; i < entries.count; ++i) {
            if (entries.get(i).serial === serial) {
                entries.remove(i)
                return
            }
        }
    }
    onKeyChanged: {
        if (!_ready)
            return
        for (let i = 0; i < repeater.count; ++i) {
            const it = repeater.itemAt(i)
            if (it && !it.outgoing) it.leave()
        }
        entries.append({ serial: ++_serial, initial: false })
    }
    Component.onCompleted: {
        entries.append({ serial: ++_serial, initial: true })
        _ready = true
    }

    Repeater {
        id: repeater
        model: entries
        delegate: Loader {
            id: entry
            required property int serial
            required property bool initial
            property bool outgoing: false
            // Incoming: its entrance; outgoing: its exit, both run forward.
            readonly property MotionController controller: MotionController {
                duration: Motion.disableAnimations ? 0 : 300
            }
            readonly property real enter: Motion.interval(0.35, 1, controller.value, Motion.EaseInOut)
            function leave() {
                outgoing = true
                controller.jumpTo(0)
                controller.forward()
            }
            sourceComponent: box.content
            anchors.centerIn: parent
            opacity: outgoing ? 1 - Motion.interval(0, 0.35, controller.value) : enter
            scale: outgoing ? 1 : 0.92 + 0.08 * enter
            Connections {
                target: entry.controller
                function onCompleted() { if (entry.outgoing) box._remove(entry.serial) }
            }
            Component.onCompleted: initial ? controller.jumpTo(1) : controller.forward()
        }
    }
}
