// The speed card: its title with the node badge (when a node is known and the card is at least
// 360 wide) and the traffic chart, which starts as a flat line of two points.
import QtQuick
import QtQuick.Shapes
import Velora.Widgets

CommonCard {
    id: card
    property string nodeName: ""
    property var country: null
    // A flat line until two samples have come.
    property var points: shell.trafficPoints.length > 1 ? shell.trafficPoints : [Qt.point(0, 0), Qt.point(1, 0)]
    type: CommonCard.Filled
    padding: 18

    contentItem: Item {
        // The title, the speed (cut when short of room) and the badge, which shows only where it
        // fits beside the title inside the card.
        Row {
            id: title
            width: parent.width
            spacing: 10
            Text { id: titleText; text: qsTrId("networkSpeed"); font: Theme.titleMedium; color: Theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "speedText"
                width: Math.max(0, Math.min(implicitWidth, title.width - titleText.width - title.spacing
                                            - (badge.visible ? badge.width + title.spacing : 0)))
                text: shell.speedText; font: Theme.bodyMedium; color: Theme.onSurfaceVariant
                elide: Text.ElideRight; maximumLineCount: 1
                anchors.verticalCenter: parent.verticalCenter
            }
            NodeCountryBadge {
                id: badge
                visible: card.nodeName !== "" && card.width >= 360
                         && titleText.width + title.spacing + implicitWidth <= title.width
                nodeName: card.nodeName; country: card.country
            }
        }
        Shape {
            id: chart
            objectName: "speedChart"
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; top: title.bottom; topMargin: 16 }
            readonly property real maxY: Math.max(1, ...card.points.map(p => p.y))
            // Samples keep their place on a span of the 30 last ones, the newest at the right
            // edge, so a few samples draw a short line rather than one stretched across the card;
            // the flat line before any traffic spans the whole card.
            readonly property real lastX: Math.max(1, ...card.points.map(p => p.x))
            readonly property real maxX: shell.trafficPoints.length > 1 ? Math.max(lastX, 29) : lastX
            function xAt(p) { return (p.x + maxX - lastX) / maxX * width }
            ShapePath {
                strokeColor: Theme.primary
                strokeWidth: 2
                fillColor: "transparent"
                PathPolyline {
                    path: card.points.map(p => Qt.point(chart.xAt(p),
                                                        chart.height - 2 - p.y / chart.maxY * (chart.height - 4)))
                }
            }
        }
    }
}
