// The current node's country in a pill: its flag and label, or a globe and "当前节点" when the
// country is not known; the node's name as a tooltip.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Rectangle {
    id: badge
    objectName: "nodeBadge"
    property string nodeName: ""
    property var country: null  // {flag, label}, or null/undefined when not known
    readonly property string label: country ? country.label : "当前节点"

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 10
    radius: height / 2
    color: Theme.alpha(Theme.primary, 0.12)
    border.color: Theme.alpha(Theme.primary, 0.35)

    Accessible.name: "当前节点国家：" + label + "，节点：" + nodeName
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        EmojiText { visible: !!badge.country; source: badge.country ? badge.country.flag : ""; font.pixelSize: 16 }
        KitIcon { visible: !badge.country; name: "globe"; size: 16; color: Theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
        Text { text: badge.label; font.weight: 600; font.pixelSize: 13; color: Theme.onSurface }
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && nodeName !== ""
    ToolTip.text: nodeName
}
