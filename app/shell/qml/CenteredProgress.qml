// The start-up progress: the shown value is the progress kept within 0.04..1.
import QtQuick
import QtQuick.Shapes
import Velora.Widgets

Rectangle {
    id: page
    property real progress: 0
    readonly property real shown: Math.min(1, Math.max(0.04, progress))
    color: "#06070D"

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "正在启动"
    Accessible.description: Math.round(shown * 100) + "%"

    Rectangle {
        width: parent.width * 0.9; height: width * 0.6
        anchors.horizontalCenter: parent.horizontalCenter
        y: parent.height * 0.1
        radius: width / 2
        opacity: 0.18
        gradient: Gradient {
            GradientStop { position: 0; color: "#3B2A78" }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    Column {
        anchors.centerIn: parent
        width: Math.min(520, page.width) - 64
        spacing: 0
        // A fast-forward glyph, violet to sky blue.
        Shape {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 106; height: 106
            ShapePath {
                strokeWidth: 0
                fillGradient: LinearGradient {
                    x1: 0; y1: 0; x2: 106; y2: 0
                    GradientStop { position: 0; color: "#8B5CF6" }
                    GradientStop { position: 1; color: "#38BDF8" }
                }
                PathMove { x: 10; y: 20 } PathLine { x: 53; y: 53 } PathLine { x: 10; y: 86 } PathLine { x: 10; y: 20 }
                PathMove { x: 53; y: 20 } PathLine { x: 96; y: 53 } PathLine { x: 53; y: 86 } PathLine { x: 53; y: 20 }
            }
        }
        Item { width: 1; height: 24 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "正在启动…"
            color: "#E6E8F5"
            font.pixelSize: 16; font.weight: Font.Medium; font.letterSpacing: 1.4
        }
        Item { width: 1; height: 34 }
        Rectangle {
            id: track
            width: parent.width; height: 14; radius: 7
            color: "#141828"; border.color: "#2A3150"; border.width: 1
            Rectangle {
                x: 2; y: 2; height: parent.height - 4; radius: height / 2
                width: page.shown * (track.width - 4)
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "#8B5CF6" }
                    GradientStop { position: 1; color: "#38BDF8" }
                }
                Behavior on width {
                    enabled: !Motion.disableAnimations
                    NumberAnimation { duration: 320; easing.type: Easing.OutCubic }
                }
            }
        }
    }
}
