// The plans as cards: one a line below 540 wide, two from 540 up, 12 apart. A card can be chosen
// only when plans can be bought and no account request runs.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

Flow {
    id: grid
    property var plans: []
    property bool busy: false
    property bool selectable: false
    signal chosen(var plan)
    spacing: 12
    readonly property real cardWidth: shell.planCardWidth(width)

    Repeater {
        model: grid.plans
        delegate: CommonCard {
            id: card
            objectName: "planCard"
            required property var modelData
            width: grid.cardWidth
            padding: 18
            type: CommonCard.Plain
            pressAction: grid.selectable && !grid.busy ? function() { grid.chosen(card.modelData) } : null
            contentItem: ColumnLayout {
                spacing: 0
                Item {
                    Layout.fillWidth: true
                    implicitHeight: Math.max(heading.implicitHeight, price.implicitHeight)
                    Column {
                        id: heading
                        width: parent.width - price.width - 12
                        spacing: 4
                        // A long name takes a second line; cut beyond it, a long press shows it whole.
                        TooltipText { objectName: "planTitle"; width: parent.width; maxLines: 2; text: shell.planTitle(card.modelData.durationDays, card.modelData.name); font: Theme.titleMedium; color: Theme.onSurface }
                        Text { text: card.modelData.durationDays + " " + qsTrId("days"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant }
                    }
                    Text { id: price; objectName: "price"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: shell.priceText(card.modelData.priceCents); font: Theme.titleLarge; color: Theme.onSurface }
                }
                Item { visible: grid.selectable; width: 1; height: 14 }
                RowLayout {
                    objectName: "payRow"
                    visible: grid.selectable
                    Layout.fillWidth: true
                    spacing: 8
                    KitIcon { name: "qrCode"; size: 18; color: Theme.primary }
                    Text { text: qsTrId("payWithAlipay"); font: Theme.labelLarge; color: Theme.primary; Layout.fillWidth: true }
                    KitIcon { name: "chevronRight"; size: 18; color: Theme.onSurfaceVariant }
                }
            }
        }
    }
}
