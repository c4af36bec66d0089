// The keyboard's focus ring: a 2-px line in the primary colour just outside a control, shown while
// the control has focus from the keyboard (a control without that notion: while it has focus).
import QtQuick
import Velora.Widgets

Rectangle {
    id: ring
    objectName: "focusRing"
    property Item target: parent
    property real gap: 3
    property bool shown: !!target && (target.visualFocus !== undefined ? target.visualFocus
                                                                       : target.activeFocus)
    x: target === parent ? -gap : target.x - gap
    y: target === parent ? -gap : target.y - gap
    width: target ? target.width + 2 * gap : 0
    height: target ? target.height + 2 * gap : 0
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: shown
    z: 100
}
