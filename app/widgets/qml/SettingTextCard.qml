// A setting choice shown as text on a plain card.
import QtQuick
import Velora.Widgets

CommonCard {
    id: card
    type: CommonCard.Plain
    padding: 12
    contentItem: Text {
        text: card.text
        font: Theme.bodyMedium
        color: card.foreground
    }
}
