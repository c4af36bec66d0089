// One caption button, 46 by 32, square corners, its 10 by 10 glyph drawn in 1 px strokes.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Item {
    id: button
    property string glyph: "close"
    property string tip: ""
    property bool closeStyle: false
    // A round button (the pin): its hover and press overlay is a circle.
    property bool round: false
    signal clicked()

    width: 46
    height: 32
    // Reachable with Tab; Enter or Space presses it. The ring is drawn inside the bar.
    activeFocusOnTab: true
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onSpacePressed: clicked()
    Accessible.role: Accessible.Button
    Accessible.name: tip
    readonly property bool active: mouse.containsMouse || mouse.pressed
    readonly property color iconColor: closeStyle && active ? Theme.onError : "#E7E9FF"

    Rectangle {
        objectName: "captionOverlay"
        anchors.fill: parent
        radius: button.round ? Math.min(width, height) / 2 : 0
        color: button.closeStyle ? (button.active ? Theme.error : "transparent")
                                 : (mouse.pressed ? "#26E7E9FF" : mouse.containsMouse ? "#14E7E9FF" : "transparent")
    }
    Rectangle {
        anchors.fill: parent
        visible: button.closeStyle && mouse.pressed
        color: Theme.alpha(Theme.onError, 0.12)
    }

    Canvas {
        id: canvas
        width: 10; height: 10
        anchors.centerIn: parent
        visible: button.glyph !== "pin" && button.glyph !== "pinned"
        onPaint: {
            const c = getContext("2d");
            c.reset();
            c.strokeStyle = button.iconColor;
            c.lineWidth = 1;
            const r = function(x, y, w, h) {
                c.beginPath();
                c.roundedRect(x, y, w, h, 1, 1);
                c.stroke();
            };
            if (button.glyph === "minimize") {
                c.beginPath(); c.moveTo(0.5, 5); c.lineTo(9.5, 5); c.stroke();
            } else if (button.glyph === "maximize") {
                r(0.5, 0.5, 9, 9);
            } else if (button.glyph === "restore") {
                r(0.5, 2.5, 7, 7);
                c.beginPath(); c.moveTo(2.5, 2.5); c.lineTo(2.5, 0.5); c.lineTo(9.5, 0.5);
                c.lineTo(9.5, 7.5); c.lineTo(7.5, 7.5); c.stroke();
            } else {
                c.beginPath(); c.moveTo(0.5, 0.5); c.lineTo(9.5, 9.5);
                c.moveTo(9.5, 0.5); c.lineTo(0.5, 9.5); c.stroke();
            }
        }
        Connections {
            target: button
            function onIconColorChanged() { canvas.requestPaint() }
            function onGlyphChanged() { canvas.requestPaint() }
        }
    }

    // The pin: filled when pinned, outlined otherwise, 16 in size.
    Item {
        anchors.centerIn: parent
        width: 16; height: 16
        visible: !canvas.visible
        Rectangle {
            x: 4; y: 1; width: 8; height: 8; radius: 4
            color: button.glyph === "pinned" ? button.iconColor : "transparent"
            border.color: button.iconColor; border.width: 1.5
        }
        Rectangle { x: 7.25; y: 9; width: 1.5; height: 6; color: button.iconColor }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }
    FocusRing { gap: -2; shown: button.activeFocus }
    ToolTip.visible: (mouse.containsMouse || button.activeFocus) && tip !== ""
    ToolTip.text: tip
    ToolTip.delay: 600
}
