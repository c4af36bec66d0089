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
        Row {
            id: title
            spacing: 10
            Text { text: qsTrId("networkSpeed"); font: Theme.titleMedium; color: Theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "speedText"; text: shell.speedText; font: Theme.bodyMedium; color: Theme.onSurfaceVariant; anchors.verticalCenter: parent.verticalCenter }
            NodeCountryBadge {
                visible: card.nodeName !== "" && card.width >= 360
                nodeName: card.nodeName; country: card.country
            }
        }
        Shape {
            id: chart
            objectName: "speedChart"
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; top: title.bottom; topMargin: 16 }
            readonly property real maxY: Math.max(1, ...card.points.map(p => p.y))
            readonly property real maxX: Math.max(1, ...card.points.map(p => p.x))
            ShapePath {
                strokeColor: Theme.primary
                strokeWidth: 2
                fillColor: "transparent"
                PathPolyline {
                    path: card.points.map(p => Qt.point(p.x / chart.maxX * chart.width,
                                                        chart.height - 2 - p.y / chart.maxY * (chart.height - 4)))
                }
            }
        }
    }
}
