// A menu dropped from a button: placed against the button's box (right edges aligned, 8 above its
// top), kept 16 inside the window, following the button when the window changes, animated in
// over 250 ms, dismissed by a tap outside.
import QtQuick
import Velora.Widgets

Item {
    id: route
    // Answers the anchor rectangle in this item's coordinates, or null while not laid out.
    property var anchorProvider: null
    property Component menu
    property var insets: ({ left: 0, top: 0, right: 0, bottom: 0 })
    property rect anchor: Qt.rect(0, 0, 0, 0)
    property bool syncScheduled: false
    signal closed()

    readonly property MotionController controller: MotionController { duration: Motion.popupRoute }
    readonly property var values: Motion.popupEnter(controller.value)
    readonly property rect placed: Geometry.popupRect(width, height, anchor,
                                                      menuLoader.item ? menuLoader.item.implicitWidth : 0,
                                                      menuLoader.item ? menuLoader.item.implicitHeight : 0,
                                                      insets.left, insets.top, insets.right, insets.bottom)
    anchors.fill: parent
    z: 1000

    function askAnchor() {
        const r = anchorProvider ? anchorProvider() : null
        return r ? r : Qt.rect(0, 0, 0, 0)
    }
    function scheduleCheck() {
        if (syncScheduled)
            return
        syncScheduled = true
        Qt.callLater(function() {
            syncScheduled = false
            const r = askAnchor()
            if (r.x !== anchor.x || r.y !== anchor.y || r.width !== anchor.width || r.height !== anchor.height)
                anchor = r
        })
    }
    // What had the keyboard when the menu opened gets it back as the menu closes, when an entry
    // of the menu took it meanwhile (a pressed entry does): otherwise nothing would have it, and
    // a dialog opened from the entry would hand it back to nothing.
    property Item returnFocus: null
    function holdsFocus() {
        for (let p = Window.activeFocusItem; p; p = p.parent) {
            if (p === route)
                return true
        }
        return false
    }
    function dismiss() {
        if (controller.status === MotionController.Reverse)
            return
        if (returnFocus && returnFocus.visible && holdsFocus())
            returnFocus.forceActiveFocus(Qt.PopupFocusReason)
        controller.reverse()
    }

    onWidthChanged: scheduleCheck()
    onHeightChanged: scheduleCheck()
    Component.onCompleted: {
        returnFocus = Window.activeFocusItem
        anchor = askAnchor()
        controller.forward()
    }
    Connections {
        target: route.controller
        function onDismissed() {
            route.closed()
            route.destroy()
        }
    }

    MouseArea {
        anchors.fill: parent
        Accessible.ignored: true
        onPressed: route.dismiss()
    }
    Item {
        x: route.placed.x
        y: route.placed.y
        width: route.placed.width
        height: route.placed.height
        opacity: route.values.opacity
        scale: route.values.scale
        transformOrigin: Item.TopRight
        transform: Translate { y: route.values.slideY * route.placed.height }
        Loader {
            id: menuLoader
            anchors.fill: parent
            sourceComponent: route.menu
        }
    }
}
