// The header row of a group in the list layout: the group's icon in the chosen icon style, its
// name over its selected proxy, and its actions (scroll to the selected proxy and the delay test
// while expanded, the type while collapsed, then the expand toggle). One delay test of the group
// at a time: the bridge refuses a second while the first runs.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velora.Widgets

CommonCard {
    id: header
    objectName: "groupHeader:" + group.name
    property var group: ({ name: "", type: "", icon: "", selectedName: "", expanded: false, testing: false })
    property string iconStyle: "standard"  // none, standard, icon
    readonly property real rowHeight: 48
    signal scrollToSelected()

    type: CommonCard.Filled
    radius: 16
    pressAction: function() { proxies.toggleGroup(header.group.name) }
    padding: 8
    leftPadding: 12
    implicitHeight: rowHeight + topPadding + bottomPadding

    contentItem: RowLayout {
        spacing: 0
        // The group's icon: in a tinted square as high as the row, or alone and smaller.
        Rectangle {
            objectName: "groupIcon"
            // A group without an icon shows none, rather than a placeholder.
            visible: header.iconStyle === "standard" && header.group.icon !== undefined && header.group.icon !== ""
            Layout.preferredWidth: header.rowHeight
            Layout.preferredHeight: header.rowHeight
            Layout.rightMargin: 12
            radius: 16
            color: Theme.secondaryContainer
            CommonTargetIcon {
                anchors.centerIn: parent
                source: header.group.icon
                size: header.rowHeight - 12
            }
        }
        CommonTargetIcon {
            objectName: "groupIconOnly"
            visible: header.iconStyle === "icon" && header.group.icon !== undefined && header.group.icon !== ""
            Layout.rightMargin: 8
            source: header.group.icon
            size: header.rowHeight - 8
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            EmojiText {
                objectName: "groupName"
                Layout.fillWidth: true
                source: header.group.name
                maxLines: 1
                font: Theme.titleMedium
                color: Theme.onSurface
            }
            Text {
                objectName: "selectedProxyName"
                visible: header.group.selectedName !== ""
                Layout.fillWidth: true
                text: header.group.selectedName
                maximumLineCount: 1
                elide: Text.ElideRight
                font: Theme.weight(Theme.labelSmall, Font.Light)
                color: Theme.onSurfaceVariant
            }
        }
        // Actions.
        CommonIconButton {
            objectName: "scrollToSelected"
            visible: header.group.expanded
            implicitWidth: 28; implicitHeight: 28
            tooltip: qsTrId("scrollToSelected")
            contentItem: Item { ShellIcon { anchors.centerIn: parent; name: "adjust"; size: 19; color: Theme.onSurfaceVariant } }
            onClicked: header.scrollToSelected()
        }
        Item { visible: header.group.expanded; Layout.preferredWidth: 2 }
        Item {
            visible: header.group.expanded
            implicitWidth: 28; implicitHeight: 28
            CommonIconButton {
                objectName: "groupDelayTest"
                anchors.fill: parent
                visible: !header.group.testing
                tooltip: qsTrId("delayTest")
                contentItem: Item { ShellIcon { anchors.centerIn: parent; name: "ping"; size: 20; color: Theme.onSurfaceVariant } }
                onClicked: proxies.testGroup(header.group.name)
            }
            CommonCircleLoading { visible: header.group.testing; anchors.centerIn: parent; size: 20 }
        }
        Text {
            objectName: "groupType"
            visible: !header.group.expanded
            text: header.group.type
            font: Theme.weight(Theme.labelMedium, Font.Light)
            color: Theme.onSurfaceVariant
        }
        Item { Layout.preferredWidth: 6 }
        CommonIconButton {
            objectName: "groupToggle"
            implicitWidth: 24; implicitHeight: 24
            tonal: true
            tooltip: header.group.expanded ? qsTrId("showLess") : qsTrId("showMore")
            contentItem: Item { CommonExpandIcon { anchors.centerIn: parent; expanded: header.group.expanded; size: 18; color: Theme.onSecondaryContainer } }
            onClicked: proxies.toggleGroup(header.group.name)
        }
    }
}
