// The proxies page: the groups of the current mode as tabs (one group's cards at a time) or as a
// list (every group's header with its cards while expanded), with the settings sheet and the
// providers sheet opened from the page's actions. A failure the user has to acknowledge shows in
// a message dialog.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Item {
    id: page
    objectName: "proxiesPage"
    readonly property var style: proxies.style
    readonly property var groups: proxies.groups
    readonly property real spacing: style.layout === "loose" ? 16 : (style.layout === "tight" ? 8 : 12)
    readonly property real minCardWidth: style.cardType === "expand" ? 150 : (style.cardType === "shrink" ? 140 : 120)
    readonly property real contentWidth: width - 32
    readonly property int columns: Math.max(1, Math.floor((contentWidth + spacing) / (minCardWidth + spacing)))
    // Whole pixels, so that a full row never wraps by a rounding error.
    readonly property real cardWidth: Math.floor((contentWidth - (columns - 1) * spacing) / columns)
    readonly property var currentGroup: groups.find(g => g.name === proxies.currentGroup) || null
    readonly property alias settingsSheet: settingsSheet
    readonly property alias providersSheet: providersSheet
    readonly property alias tipDialog: tipDialog
    readonly property alias subscriptionDialog: subscriptionDialog

    // Brings the group's selected card into view in the list layout.
    function scrollToSelected(name) {
        const group = groups.find(g => g.name === name);
        if (!group || group.selectedName === "") return;
        const card = findCard(listColumn, "proxyCard:" + name + "." + group.selectedName);
        if (!card) return;
        // Layouts settle at the next frame; the position is wanted now.
        card.parent.forceLayout();
        listColumn.forceLayout();
        const y = card.mapToItem(listColumn, 0, 0).y - page.spacing;
        listView.contentY = Math.max(0, Math.min(y, listView.contentHeight - listView.height));
    }
    // Scrolls the tab bar so that the tab is wholly in view.
    function showTab(tab) {
        const left = tab.x, right = tab.x + tab.width;
        if (left < tabBar.contentX) tabBar.contentX = left;
        else if (right > tabBar.contentX + tabBar.width) tabBar.contentX = Math.min(right - tabBar.width, Math.max(0, tabBar.contentWidth - tabBar.width));
    }
    function findCard(item, name) {
        if (item.objectName === name) return item;
        for (let i = 0; i < item.children.length; ++i) {
            const r = findCard(item.children[i], name);
            if (r) return r;
        }
        return null;
    }

    Connections {
        target: proxies
        function onMessageRequested(title, text) { tipDialog.title = title; tipDialog.text = text; tipDialog.open() }
        // The page behind an open sheet is shown again as it has become.
        function onStyleChanged() { settingsSheet.refreshBackground(); providersSheet.refreshBackground() }
        function onGroupsChanged() { settingsSheet.refreshBackground(); providersSheet.refreshBackground() }
    }

    // Title and actions.
    RowLayout {
        id: bar
        anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 16; rightMargin: 8 }
        height: 56
        spacing: 4
        Text {
            Layout.fillWidth: true
            text: shell.pageTitle("proxies")
            font: Theme.titleLarge
            color: Theme.onSurface
            elide: Text.ElideRight
        }
        CommonIconButton {
            objectName: "openProviders"
            visible: proxies.providers.length > 0
            tooltip: qsTrId("providers")
            contentItem: Item { ShellIcon { anchors.centerIn: parent; name: "layers"; size: 22; color: Theme.onSurfaceVariant } }
            onClicked: providersSheet.open()
        }
        CommonIconButton {
            objectName: "openSettings"
            iconName: "settings"
            tooltip: qsTrId("settings")
            onClicked: settingsSheet.open()
        }
        Item { implicitWidth: 8 }
    }

    // Without groups the empty state, with them the views; the switch fades and zooms slightly.
    NullStatusSwitcher {
        objectName: "noGroups"
        // The proxies' picture (the twelve-sided cookie in the tertiary container).
        illustration: 2
        isEmpty: page.groups.length === 0
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        // A blocked account has no proxies to show: the page says why, as the account page does.
        label: typeof auth !== "undefined" && auth.phase === "blocked"
               ? qsTrId(shell.reasonKey(auth.reason)) : qsTrId("none")
        contentItem: views
    }

    Item {
        id: views
        objectName: "proxyViews"

        // Tabs: the group names above the current group's cards.
        Item {
            id: tabView
            objectName: "tabView"
            visible: page.style.type === "tab" && page.groups.length > 0
            anchors.fill: parent
            Flickable {
                id: tabBar
                anchors { left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 }
                height: 40
                contentWidth: tabRow.implicitWidth
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: tabRow
                    spacing: 4
                    Repeater {
                        model: page.groups
                        delegate: AbstractButton {
                            id: tab
                            required property var modelData
                            readonly property bool current: modelData.name === proxies.currentGroup
                            objectName: "tab:" + modelData.name
                            height: 40
                            // A long name is cut; the chosen tab, and the one with the keyboard, are
                            // scrolled into view.
                            implicitWidth: Math.min(tabLabel.implicitWidth, 240) + 24
                            leftPadding: 12; rightPadding: 12
                            onCurrentChanged: if (current) Qt.callLater(page.showTab, tab)
                            onActiveFocusChanged: if (activeFocus) page.showTab(tab)
                            Component.onCompleted: if (current) Qt.callLater(page.showTab, tab)
                            FocusRing { gap: -2; radius: 8 }
                            contentItem: EmojiText {
                                id: tabLabel
                                source: modelData.name
                                maxLines: 1
                                font: Theme.titleSmall
                                color: parent.current ? Theme.primary : Theme.onSurfaceVariant
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Rectangle {
                                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                                height: 3; radius: 1.5
                                color: parent.current ? Theme.primary : "transparent"
                            }
                            onClicked: proxies.selectGroup(modelData.name)
                        }
                    }
                }
            }
            Flickable {
                anchors { left: parent.left; right: parent.right; top: tabBar.bottom; bottom: parent.bottom; topMargin: 8 }
                contentHeight: tabGrid.implicitHeight + 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: CommonScrollBar {}
                CardGrid {
                    id: tabGrid
                    x: 16
                    group: page.style.type === "tab" ? page.currentGroup : null
                }
            }
        }

        // List: every group's header, and its cards while it is expanded.
        Flickable {
            id: listView
            objectName: "listView"
            visible: page.style.type === "list" && page.groups.length > 0
            anchors.fill: parent
            contentHeight: listColumn.implicitHeight + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            Column {
                id: listColumn
                x: 16
                width: page.contentWidth
                spacing: page.spacing
                Repeater {
                    model: page.style.type === "list" ? page.groups.length : 0
                    delegate: Column {
                        required property int index
                        readonly property var modelData: page.groups[index]
                        width: listColumn.width
                        spacing: page.spacing
                        ProxyGroupHeader {
                            width: parent.width
                            group: modelData
                            iconStyle: page.style.iconStyle
                            onScrollToSelected: page.scrollToSelected(modelData.name)
                        }
                        CardGrid { visible: modelData.expanded; group: modelData.expanded ? modelData : null }
                    }
                }
            }
        }
    }

    component CardGrid: Flow {
        property var group: null
        width: page.contentWidth
        spacing: page.spacing
        Repeater {
            model: group ? group.members.length : 0
            delegate: ProxyCard {
                required property int index
                readonly property var modelData: group ? group.members[index] : ({ name: "", type: "", desc: "", delay: null, pending: false })
                width: page.cardWidth
                groupName: group.name
                groupKind: group.kind
                proxy: modelData
                cardType: page.style.cardType
                selectedName: group.selectedName
                storedName: group.stored
            }
        }
    }

    ModalSideSheet {
        id: settingsSheet
        objectName: "settingsSheet"
        title: qsTrId("settings")
        barrierLabel: qsTrId("dismiss")
        closeLabel: qsTrId("close")
        // A narrow window shows the settings as a bottom sheet; the providers stay a side sheet.
        asBottomSheet: page.Window.width <= 600
        ProxiesSetting { anchors.fill: parent }
    }
    ModalSideSheet {
        id: providersSheet
        objectName: "providersSheet"
        title: qsTrId("providers")
        barrierLabel: qsTrId("dismiss")
        closeLabel: qsTrId("close")
        Flickable {
            anchors.fill: parent
            contentHeight: providerColumn.implicitHeight + 32
            clip: true
            ScrollBar.vertical: CommonScrollBar { objectName: "providersScrollBar" }
            Column {
                id: providerColumn
                x: 16; y: 8
                width: parent.width - 32
                Repeater {
                    // By position, so a changed provider updates its row instead of making it anew.
                    model: proxies.providers.length
                    delegate: ItemPositionProvider {
                        id: slot
                        required property int index
                        readonly property var modelData: proxies.providers[index]
                        width: providerColumn.width
                        height: row.implicitHeight
                        position: Geometry.positionInSection(index, proxies.providers.length)
                        ProviderItem {
                            id: row
                            width: parent.width
                            height: implicitHeight
                            provider: slot.modelData
                            onSubscriptionRequested: info => { subscriptionDialog.info = info; subscriptionDialog.open() }
                        }
                    }
                }
            }
        }
    }

    CommonDialog {
        id: tipDialog
        objectName: "tipDialog"
        property string text
        parent: Overlay.overlay
        content: Component {
            // The text starts where the title does (the title's inset is 8 wider than the
            // content's).
            Text { objectName: "tipText"; leftPadding: 8; rightPadding: 8; text: tipDialog.text; wrapMode: Text.Wrap; font: Theme.bodyMedium; color: Theme.onSurfaceVariant }
        }
        ThemedButton { objectName: "tipConfirm"; kind: "text"; text: qsTrId("confirm"); onClicked: tipDialog.close() }
    }
    CommonDialog {
        id: subscriptionDialog
        objectName: "subscriptionDialog"
        property var info: null
        parent: Overlay.overlay
        title: qsTrId("subscriptionInfo")
        backgroundColor: Theme.surfaceContainerLow
        contentHorizontalInset: 16
        contentVerticalInset: 12
        content: Component {
            SubscriptionInfoDetailView {
                upload: subscriptionDialog.info ? subscriptionDialog.info.upload : 0
                download: subscriptionDialog.info ? subscriptionDialog.info.download : 0
                total: subscriptionDialog.info ? subscriptionDialog.info.total : 0
                expire: subscriptionDialog.info ? subscriptionDialog.info.expire : 0
            }
        }
        ThemedButton { objectName: "subscriptionConfirm"; kind: "text"; text: qsTrId("confirm"); onClicked: subscriptionDialog.close() }
    }
}
