// The window header bar: a drag area over the whole bar (a double click toggles maximise) and the
// caption buttons at its right end. Its colours are fixed, not theme roles.
import QtQuick
import Velora.Widgets

Rectangle {
    id: bar
    height: 32
    color: "#12182D"

    Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 1; color: "#66434E78" }

    // The window manager's move starts once the pointer has moved with the button held: a move
    // started at the press would take the second click of a double click from the bar.
    MouseArea {
        objectName: "headerDragArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        property point pressedAt
        property bool moving: false
        onPressed: mouse => { pressedAt = Qt.point(mouse.x, mouse.y); moving = false }
        onPositionChanged: mouse => {
            if (!pressed || moving || shell.fullScreen) return;
            const d = Qt.styleHints.startDragDistance;
            if (Math.abs(mouse.x - pressedAt.x) < d && Math.abs(mouse.y - pressedAt.y) < d) return;
            moving = true;
            shell.startDrag();
        }
        onDoubleClicked: shell.toggleMaximized()
    }

    Row {
        anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
        CaptionButton {
            objectName: "captionPin"
            width: bar.height
            round: true
            glyph: shell.pinned ? "pinned" : "pin"
            tip: shell.pinned ? qsTrId("unpinWindow") : qsTrId("pinWindow")
            onClicked: shell.togglePin()
        }
        CaptionButton { objectName: "captionMinimize"; glyph: "minimize"; tip: qsTrId("minimize"); onClicked: shell.minimize() }
        // Full screen is asked first: a full-screen window need not be maximized as well, and
        // it too shows the restore glyph.
        CaptionButton {
            objectName: "captionMaximize"
            glyph: shell.fullScreen || shell.maximized ? "restore" : "maximize"
            tip: shell.fullScreen ? qsTrId("exitFullScreen")
                                  : shell.maximized ? qsTrId("unmaximize") : qsTrId("maximize")
            onClicked: shell.toggleMaximized()
        }
        CaptionButton { objectName: "captionClose"; glyph: "close"; closeStyle: true; tip: qsTrId("close"); onClicked: shell.close() }
    }
}
