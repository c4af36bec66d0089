// Line icons of the shell's screens that the kit does not draw, as strokes on a 24 grid like the
// kit's own; names the page does not know fall back to the kit's icons.
import QtQuick
import QtQuick.Shapes
import Velora.Widgets

Item {
    id: icon
    property string name: "placeholder"
    property real size: 24
    property color color: "white"
    property real strokeWidth: Math.max(1.5, size / 12)

    implicitWidth: size
    implicitHeight: size

    readonly property var paths: ({
        "adjust": "M 12 5 A 7 7 0 1 1 11.99 5 M 12 10.5 A 1.5 1.5 0 1 1 11.99 10.5 M 12 2 L 12 5 M 12 19 L 12 22 M 2 12 L 5 12 M 19 12 L 22 12",
        "upload": "M 12 16 L 12 4 M 7 9 L 12 4 L 17 9 M 5 20 L 19 20",
        "sync": "M 19 8 A 7.5 7.5 0 0 0 5 10 M 5 16 A 7.5 7.5 0 0 0 19 14 M 19 3 L 19 8 L 14 8 M 5 21 L 5 16 L 10 16",
        "dataUsage": "M 12 4 A 8 8 0 1 0 20 12 M 15 3.6 A 8 8 0 0 1 20.4 9",
        "bolt": "M 13 3 L 6 13 L 11 13 L 10 21 L 18 10 L 13 10 Z",
        "layers": "M 12 4 L 21 9 L 12 14 L 3 9 Z M 3 13.5 L 12 18.5 L 21 13.5",
        // The navigation's pages: the dashboard's tiles and the proxies' shield with its tick.
        "dashboard": "M 4 4 L 10.5 4 L 10.5 13 L 4 13 Z M 13.5 4 L 20 4 L 20 9 L 13.5 9 Z M 13.5 12 L 20 12 L 20 20 L 13.5 20 Z M 4 16 L 10.5 16 L 10.5 20 L 4 20 Z",
        "verifiedUser": "M 12 3 L 19 6 L 19 12 C 19 16 16 19.5 12 21 C 8 19.5 5 16 5 12 L 5 6 Z M 8.8 12.2 L 11 14.4 L 15.4 9.8",
        // A failed sync: the two turning arrows around an exclamation mark.
        "syncProblem": "M 19 8 A 7.5 7.5 0 0 0 5 10 M 5 16 A 7.5 7.5 0 0 0 19 14 M 19 3 L 19 8 L 14 8 M 5 21 L 5 16 L 10 16 M 12 8.5 L 12 12.5 M 12 15.4 L 12 15.5",
        // A notice's error: an exclamation mark in a circle.
        "errorOutline": "M 12 3 A 9 9 0 1 1 11.99 3 M 12 7.5 L 12 13 M 12 16.4 L 12 16.5"
    })

    Shape {
        visible: icon.paths[icon.name] !== undefined
        anchors.centerIn: parent
        width: 24
        height: 24
        scale: icon.size / 24
        ShapePath {
            strokeColor: icon.color
            strokeWidth: icon.strokeWidth * 24 / icon.size
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: icon.paths[icon.name] || "" }
        }
    }
    KitIcon {
        visible: icon.paths[icon.name] === undefined
        anchors.fill: parent
        name: icon.name; size: icon.size; color: icon.color
    }
}
