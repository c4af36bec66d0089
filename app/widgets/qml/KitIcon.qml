// Line icons of the kit, drawn as strokes so they need no icon font: close, check, expandMore,
// chevronRight, more, add, search, settings and placeholder.
import QtQuick
import QtQuick.Shapes

Item {
    id: icon
    property string name: "placeholder"
    property real size: 24
    property color color: "white"
    property real strokeWidth: Math.max(1.5, size / 12)

    implicitWidth: size
    implicitHeight: size

    readonly property var paths: ({
        "close": "M 6 6 L 18 18 M 18 6 L 6 18",
        "check": "M 5 12.5 L 10 17.5 L 19 7",
        "expandMore": "M 6 9 L 12 15 L 18 9",
        "chevronRight": "M 9 6 L 15 12 L 9 18",
        "add": "M 12 5 L 12 19 M 5 12 L 19 12",
        "search": "M 10.5 4 A 6.5 6.5 0 1 1 10.49 4 M 15.2 15.2 L 20 20",
        "more": "M 12 5 L 12 5.1 M 12 12 L 12 12.1 M 12 19 L 12 19.1",
        "settings": "M 12 8.5 A 3.5 3.5 0 1 1 11.99 8.5 M 12 2.5 L 12 5 M 12 19 L 12 21.5 M 2.5 12 L 5 12 M 19 12 L 21.5 12 M 5.3 5.3 L 7 7 M 17 17 L 18.7 18.7 M 5.3 18.7 L 7 17 M 17 7 L 18.7 5.3",
        "placeholder": "M 5 5 L 19 5 L 19 19 L 5 19 Z M 9 12 L 15 12",
        "shield": "M 12 3 L 19 6 L 19 12 C 19 16 16 19.5 12 21 C 8 19.5 5 16 5 12 L 5 6 Z",
        "flash": "M 13 3 L 6 13 L 11 13 L 10 21 L 18 10 L 13 10 Z"
    })

    Shape {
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
            PathSvg { path: icon.paths[icon.name] || icon.paths["placeholder"] }
        }
    }
}
