// A page's focus scope: arrow keys move focus by geometry within the page, and at its edges on to
// the controls around the page instead of stopping.
import QtQuick
import Velora.Widgets

FocusScope {
    id: scope
    Keys.onPressed: (event) => {
        let direction = -1
        switch (event.key) {
        case Qt.Key_Up: direction = FocusTraversal.Up; break
        case Qt.Key_Down: direction = FocusTraversal.Down; break
        case Qt.Key_Left: direction = FocusTraversal.Left; break
        case Qt.Key_Right: direction = FocusTraversal.Right; break
        }
        if (direction < 0) {
            event.accepted = false
            return
        }
        event.accepted = FocusTraversal.move(scope.Window.activeFocusItem, direction)
    }
}
