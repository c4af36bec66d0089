// Switches between the content and the empty state with a fade and a slight zoom (in 300 ms
// along emphasized-decelerate, out 150 ms along ease-in).
import QtQuick
import Velora.Widgets

Item {
    id: switcher
    property bool isEmpty: false
    property string label
    property int illustration: 0
    property Component content
    // Or content that lives on with its owner (a page's views and their state): moved into the
    // newest content entry and back into the switcher, hidden, while the empty state shows.
    property Item contentItem: null

    readonly property string currentKey: isEmpty ? "empty" : "content"
    readonly property int count: entries.count
    property int _serial: 0
    property bool _ready: false

    ListModel { id: entries }

    function _switchTo(key) {
        for (let i = 0; i < repeater.count; ++i) {
            const it = repeater.itemAt(i)
            if (it && !it.outgoing) it.leave()
        }
        entries.append({ key: key, serial: ++_serial, initial: false })
    }
    // The held content goes to the entry that shows it, or waits hidden in the switcher.
    function _park() {
        if (!contentItem) return
        contentItem.visible = false
        contentItem.parent = switcher
    }
    function _host(entry) {
        if (!contentItem) return
        contentItem.parent = entry
        contentItem.anchors.fill = entry
        contentItem.visible = true
    }
    function _remove(serial) {
        for (let i = 0; i < entries.count; ++i) {
            if (entries.get(i).serial === serial) {
                entries.remove(i)
                return
            }
        }
    }
    onCurrentKeyChanged: if (_ready) _switchTo(currentKey)
    Component.onCompleted: {
        _park()
        entries.append({ key: currentKey, serial: ++_serial, initial: true })
        _ready = true
    }

    Component {
        id: emptyView
        NullStatus { label: switcher.label; illustration: switcher.illustration }
    }

    Repeater {
        id: repeater
        model: entries
        delegate: Item {
            id: entry
            required property string key
            required property int serial
            required property bool initial
            property bool outgoing: false
            readonly property MotionController controller: MotionController {
                duration: (Motion.disableAnimations ? 0 : 300)
                reverseDuration: (Motion.disableAnimations ? 0 : 150)
            }
            readonly property real progress: entry.outgoing
                                             ? Motion.curve(Motion.EaseIn, controller.value)
                                             : Motion.curve(Motion.EmphasizedDecelerate, controller.value)
            function leave() {
                outgoing = true
                controller.reverse()
            }
            width: switcher.width
            height: switcher.height
            opacity: progress
            scale: 0.92 + 0.08 * progress
            readonly property bool holds: entry.key === "content" && switcher.contentItem !== null
            Loader {
                anchors.fill: parent
                active: !entry.holds
                sourceComponent: entry.key === "empty" ? emptyView : switcher.content
            }
            Connections {
                target: entry.controller
                function onDismissed() {
                    if (!entry.outgoing) return
                    // A leaving entry still holding the content hands it back before it goes.
                    if (entry.holds && switcher.contentItem.parent === entry) switcher._park()
                    switcher._remove(entry.serial)
                }
            }
            Component.onCompleted: {
                if (entry.holds) switcher._host(entry)
                if (entry.initial)
                    controller.jumpTo(1)
                else
                    controller.forward()
            }
        }
    }
}
