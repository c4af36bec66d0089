// Cross-fades to a new instance of `content` whenever `key` changes: the new one fades in along
// ease-out while the old ones fade out along ease-in, 300 ms (none when animations are off). The
// instances are stacked and aligned by `alignment`.
import QtQuick
import Velora.Widgets

Item {
    id: box
    property var key
    property Component content
    property int alignment: Qt.AlignCenter
    readonly property int count: entries.count
    property int _serial: 0
    property bool _ready: false

    implicitWidth: repeater.count > 0 && repeater.itemAt(repeater.count - 1)
                   ? repeater.itemAt(repeater.count - 1).implicitWidth : 0
    implicitHeight: repeater.count > 0 && repeater.itemAt(repeater.count - 1)
                    ? repeater.itemAt(repeater.count - 1).implicitHeight : 0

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
            readonly property MotionController controller: MotionController {
                duration: Motion.disableAnimations ? 0 : 300
            }
            function leave() {
                outgoing = true
                controller.reverse()
            }
            sourceComponent: box.content
            opacity: outgoing ? Motion.curve(Motion.EaseIn, controller.value)
                              : Motion.curve(Motion.EaseOut, controller.value)
            x: (box.alignment & Qt.AlignRight) ? box.width - width
               : (box.alignment & Qt.AlignLeft) ? 0 : (box.width - width) / 2
            y: (box.alignment & Qt.AlignBottom) ? box.height - height
               : (box.alignment & Qt.AlignTop) ? 0 : (box.height - height) / 2
            Connections {
                target: entry.controller
                function onDismissed() { if (entry.outgoing) box._remove(entry.serial) }
            }
            Component.onCompleted: initial ? controller.jumpTo(1) : controller.forward()
        }
    }
}
