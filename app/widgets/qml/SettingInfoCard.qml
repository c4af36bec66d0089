// A setting choice with an icon and a label on a plain card.
import QtQuick
import Velora.Widgets

CommonCard {
    id: card
    property string label
    property string iconName: "placeholder"
    type: CommonCard.Plain
    padding: 12
    contentItem: Row {
        spacing: 8
        KitIcon {
            name: card.iconName
            size: 20
            color: card.iconColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: card.label
            font: Theme.bodyMedium
            color: card.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
