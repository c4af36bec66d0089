// The empty state of a list: a picture and a short text, a quarter of the way up from the centre.
import QtQuick
import Velora.Widgets

Item {
    id: status
    property string label
    property int illustration: 0

    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(0, (status.height - height) * 0.375)
        spacing: 0
        EnterItem {
            anchors.horizontalCenter: parent.horizontalCenter
            EmptyIllustration { illustration: status.illustration }
        }
        Item { width: 1; height: 16 }
        EnterItem {
            anchors.horizontalCenter: parent.horizontalCenter
            delay: 60
            // A sentence wraps inside the list, centred.
            Text {
                objectName: "nullStatusLabel"
                width: Math.min(implicitWidth, Math.max(0, status.width - 48))
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: status.label
                font: Theme.bold(Theme.titleMedium)
                color: Theme.alpha(Theme.onSurface, 0.8)
            }
        }
    }
}
