// A button that opens a menu route over the window; `open(offset)` is what the button calls.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

Item {
    id: box
    property Component button
    property Component menu
    property var route: null
    implicitWidth: buttonLoader.implicitWidth
    implicitHeight: buttonLoader.implicitHeight

    function open(offset) {
        const layer = T.Overlay.overlay
        if (!layer || route)
            return
        const off = offset || Qt.point(0, 0)
        route = routeComponent.createObject(layer, {
            anchorProvider: function() {
                if (!box.visible || box.width <= 0)
                    return null
                const p = box.mapToItem(layer, off.x, off.y)
                return Qt.rect(p.x, p.y, box.width, box.height)
            }
        })
        route.closed.connect(function() { box.route = null })
    }
    function close() { if (route) route.dismiss() }
    // The route lives in this box's context: it cannot outlive the box (its barrier would stay
    // over the window with nothing left to dismiss it).
    Component.onDestruction: if (route) route.destroy()

    Loader {
        id: buttonLoader
        anchors.fill: parent
        sourceComponent: box.button
    }
    Component {
        id: routeComponent
        PopupRoute { menu: box.menu }
    }
}
