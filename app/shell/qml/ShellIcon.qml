// Line icons of the proxies page that the kit does not draw, as strokes on a 24 grid like the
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
        "ping": "M 4 19 L 4 16 M 9 19 L 9 12 M 14 19 L 14 8 M 19 19 L 19 4",
        "adjust": "M 12 5 A 7 7 0 1 1 11.99 5 M 12 10.5 A 1.5 1.5 0 1 1 11.99 10.5 M 12 2 L 12 5 M 12 19 L 12 22 M 2 12 L 5 12 M 19 12 L 22 12",
        "upload": "M 12 16 L 12 4 M 7 9 L 12 4 L 17 9 M 5 20 L 19 20",
        "sync": "M 19 8 A 7.5 7.5 0 0 0 5 10 M 5 16 A 7.5 7.5 0 0 0 19 14 M 19 3 L 19 8 L 14 8 M 5 21 L 5 16 L 10 16",
        "dataUsage": "M 12 4 A 8 8 0 1 0 20 12 M 15 3.6 A 8 8 0 0 1 20.4 9",
        "sort": "M 4 7 L 20 7 M 4 12 L 14 12 M 4 17 L 9 17",
        "sortAlpha": "M 4 15 L 7 7 L 10 15 M 5.1 12 L 8.9 12 M 13 7 L 19 7 L 13 15 L 19 15 M 16 18 L 16 21",
        "list": "M 8 6 L 20 6 M 8 12 L 20 12 M 8 18 L 20 18 M 4 6 L 4 6.1 M 4 12 L 4 12.1 M 4 18 L 4 18.1",
        "carousel": "M 7 5 L 17 5 L 17 19 L 7 19 Z M 3 7 L 3 17 M 21 7 L 21 17",
        "bolt": "M 13 3 L 6 13 L 11 13 L 10 21 L 18 10 L 13 10 Z",
        "layers": "M 12 4 L 21 9 L 12 14 L 3 9 Z M 3 13.5 L 12 18.5 L 21 13.5"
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
