// The one scrollbar of the application: 6 thick, thumb corners of radius 3, draggable.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

T.ScrollBar {
    id: bar
    property bool thumbAlwaysVisible: false
    property bool trackAlwaysVisible: false
    interactive: true
    implicitWidth: orientation === Qt.Vertical ? 6 : 0
    implicitHeight: orientation === Qt.Horizontal ? 6 : 0
    minimumSize: 0.05
    padding: 0
    visible: orientation === Qt.Vertical && size < 1
    policy: thumbAlwaysVisible ? T.ScrollBar.AlwaysOn : T.ScrollBar.AsNeeded

    contentItem: Rectangle {
        radius: 3
        color: Theme.alpha(Theme.onSurfaceVariant, bar.pressed ? 0.7 : 0.45)
        opacity: bar.policy === T.ScrollBar.AlwaysOn || bar.active ? 1 : 0
        Behavior on opacity { enabled: !Motion.disableAnimations; NumberAnimation { duration: 200 } }
    }
    background: Rectangle {
        radius: 3
        color: Theme.alpha(Theme.onSurfaceVariant, 0.08)
        visible: bar.trackAlwaysVisible || bar.hovered
    }
}
