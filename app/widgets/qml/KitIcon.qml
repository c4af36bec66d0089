// Line icons of the kit, drawn as strokes so they need no icon font: the one icon set of the
// application's screens (the proxies page adds a few of its own in the same style).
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
        "flash": "M 13 3 L 6 13 L 11 13 L 10 21 L 18 10 L 13 10 Z",
        "copy": "M 9 9 L 19 9 L 19 20 L 9 20 Z M 15 9 L 15 4 L 5 4 L 5 16 L 9 16",
        "supportAgent": "M 5 13 L 5 11 A 7 7 0 0 1 19 11 L 19 13 M 3.5 12.5 L 6 12.5 L 6 17 L 3.5 17 Z M 18 12.5 L 20.5 12.5 L 20.5 17 L 18 17 Z M 19 17 C 19 19 17 20.5 14 20.5 L 12 20.5",
        "article": "M 5 3.5 L 19 3.5 L 19 20.5 L 5 20.5 Z M 8.5 8 L 15.5 8 M 8.5 12 L 15.5 12 M 8.5 16 L 12.5 16",
        "logout": "M 10 4 L 5 4 L 5 20 L 10 20 M 14 8 L 18 12 L 14 16 M 18 12 L 9 12",
        "qrCode": "M 4 4 L 10 4 L 10 10 L 4 10 Z M 14 4 L 20 4 L 20 10 L 14 10 Z M 4 14 L 10 14 L 10 20 L 4 20 Z M 14 14 L 16 14 M 18 14 L 20 14 L 20 16 M 14 17 L 14 20 L 17 20 M 17 17 L 17 17.1 M 20 19 L 20 20",
        "visibility": "M 2.5 12 C 5 7 8.5 5 12 5 C 15.5 5 19 7 21.5 12 C 19 17 15.5 19 12 19 C 8.5 19 5 17 2.5 12 Z M 12 9 A 3 3 0 1 1 11.99 9",
        "visibilityOff": "M 2.5 12 C 5 7 8.5 5 12 5 C 15.5 5 19 7 21.5 12 C 19 17 15.5 19 12 19 C 8.5 19 5 17 2.5 12 Z M 12 9 A 3 3 0 1 1 11.99 9 M 4 4 L 20 20",
        "globe": "M 12 3 A 9 9 0 1 1 11.99 3 M 3 12 L 21 12 M 12 3 C 8.5 6 8.5 18 12 21 M 12 3 C 15.5 6 15.5 18 12 21",
        "checkCircle": "M 12 3 A 9 9 0 1 1 11.99 3 M 8 12.5 L 11 15.5 L 16.5 9.5",
        "warning": "M 12 3.5 L 21.5 20 L 2.5 20 Z M 12 10 L 12 14 M 12 17 L 12 17.1",
        "error": "M 12 3 A 9 9 0 1 1 11.99 3 M 9 9 L 15 15 M 15 9 L 9 15",
        "refresh": "M 19 8 A 7.5 7.5 0 1 0 19.5 14 M 19 3 L 19 8 L 14 8",
        // The choices of a list's look: carousel and list, and the sort orders.
        "carousel": "M 7 5 L 17 5 L 17 19 L 7 19 Z M 3 7 L 3 17 M 21 7 L 21 17",
        "list": "M 8 6 L 20 6 M 8 12 L 20 12 M 8 18 L 20 18 M 4 6 L 4 6.1 M 4 12 L 4 12.1 M 4 18 L 4 18.1",
        "sort": "M 4 7 L 20 7 M 4 12 L 14 12 M 4 17 L 9 17",
        "ping": "M 4 19 L 4 16 M 9 19 L 9 12 M 14 19 L 14 8 M 19 19 L 19 4",
        "sortAlpha": "M 4 15 L 7 7 L 10 15 M 5.1 12 L 8.9 12 M 13 7 L 19 7 L 13 15 L 19 15 M 16 18 L 16 21"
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
