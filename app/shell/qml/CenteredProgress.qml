// The start-up progress: the shown value is the progress kept within 0.04..1.
import QtQuick
import QtQuick.Shapes
import Velora.Widgets

Rectangle {
    id: page
    objectName: "startupProgress"
    property real progress: 0
    readonly property real shown: Math.min(1, Math.max(0.04, progress))
    color: "#06070D"

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "正在启动"
    Accessible.description: Math.round(shown * 100) + "%"

    // A faint glow above the centre.
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1; strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: page.width / 2; centerY: page.height * 0.38
                focalX: centerX; focalY: centerY
                centerRadius: Math.max(page.width, page.height) * 0.45
                GradientStop { position: 0; color: "#2A1F5C" }
                GradientStop { position: 1; color: "#0006070D" }
            }
            PathLine { x: page.width; y: 0 }
            PathLine { x: page.width; y: page.height }
            PathLine { x: 0; y: page.height }
            PathLine { x: 0; y: 0 }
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
                strokeWidth: -1; strokeColor: "transparent"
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
            objectName: "startupText"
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
                objectName: "startupFill"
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
