// One provider of the core: its name, how long ago it was updated and how many proxies or rules
// it holds, and a menu to replace its content from a file, to update it from its address, and
// to show its subscription usage. While it updates, a loading indicator replaces the menu.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

DecorationListItem {
    id: providerItem
    objectName: "provider:" + provider.name
    property var provider: ({ name: "", type: "", vehicleType: "", count: 0, updateAt: 0, updating: false, subscription: null })
    // The chips' texts: the time since the update (after the epoch only) and the count.
    readonly property var chips: {
        const c = [];
        if (provider.updateAt > 0) c.push(proxies.updatedText(provider.updateAt));
        if (provider.count > 0 && provider.type === "Proxy") c.push(qsTrId("proxiesCount", provider.count));
        else if (provider.count > 0 && provider.type === "Rule") c.push(qsTrId("rulesCount", provider.count));
        return c;
    }
    readonly property var menuEntries: {
        const e = [{ id: "upload", label: qsTrId("upload"), icon: "upload" }];
        if (provider.vehicleType === "HTTP") e.push({ id: "sync", label: qsTrId("sync"), icon: "sync" });
        if (provider.subscription && provider.subscription.total > 0)
            e.push({ id: "subscriptionInfo", label: qsTrId("subscriptionInfo"), icon: "dataUsage" });
        return e;
    }
    signal subscriptionRequested(var info)

    function run(entry) {
        if (entry === "upload") proxies.sideLoadProvider(provider.name)
        else if (entry === "sync") proxies.updateProvider(provider.name)
        else if (entry === "subscriptionInfo") providerItem.subscriptionRequested(provider.subscription)
    }

    horizontalInset: 0
    minVerticalInset: 8
    implicitHeight: Math.max(54, body.implicitHeight + 16)
    contentItem: Item {
        Column {
            id: body
            anchors { left: parent.left; leftMargin: 16; right: trailing.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            Text {
                width: parent.width
                text: providerItem.provider.name
                maximumLineCount: 1
                elide: Text.ElideRight
                font: Theme.bodyLarge
                color: Theme.onSurface
            }
            Item { visible: providerItem.chips.length > 0; width: 1; height: 4 }
            Row {
                objectName: "providerChips"
                visible: providerItem.chips.length > 0
                spacing: 4
                Repeater {
                    model: providerItem.chips
                    delegate: MetaChip { required property string modelData; required property int index; objectName: "chip" + index; label: modelData }
                }
            }
            Item { visible: providerItem.chips.length > 0; width: 1; height: 2 }
        }
        FadeThroughBox {
            id: trailing
            width: 48; height: 48
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            key: providerItem.provider.updating
            content: providerItem.provider.updating ? loadingC : menuC
        }
    }

    Component {
        id: loadingC
        Item {
            objectName: "providerUpdating"
            width: 48; height: 48
            CommonCircleLoading { x: 12; y: 12; size: 24 }
        }
    }
    Component {
        id: menuC
        CommonPopupBox {
            id: box
            objectName: "providerMenu"
            width: 48; height: 48
            button: Component {
                CommonIconButton { iconName: "more"; tooltip: qsTrId("more"); onClicked: box.open() }
            }
            menu: Component {
                Rectangle {
                    objectName: "providerMenuList"
                    // As wide as its widest entry (a column's own width follows the list's, so
                    // the entries are measured one by one).
                    readonly property real widest: {
                        let w = 0;
                        for (let i = 0; i < entryRepeater.count; ++i) {
                            const e = entryRepeater.itemAt(i);
                            if (e) w = Math.max(w, e.implicitWidth);
                        }
                        return w;
                    }
                    implicitWidth: Math.max(160, Math.min(280, Math.ceil(widest) + 16))
                    implicitHeight: entries.implicitHeight + 16
                    radius: 16
                    color: Theme.surfaceContainerHigh
                    Column {
                        id: entries
                        x: 8; y: 8
                        width: parent.width - 16
                        Repeater {
                            id: entryRepeater
                            model: providerItem.menuEntries
                            delegate: AbstractButton {
                                required property var modelData
                                objectName: "menu:" + modelData.id
                                width: entries.width
                                implicitWidth: row.implicitWidth + 24
                                height: 44
                                hoverEnabled: true
                                background: Rectangle { radius: 12; color: parent.hovered ? Theme.alpha(Theme.onSurface, 0.08) : "transparent" }
                                contentItem: Row {
                                    id: row
                                    leftPadding: 12
                                    spacing: 12
                                    ShellIcon { name: modelData.icon; size: 20; color: Theme.onSurfaceVariant; anchors.verticalCenter: parent.verticalCenter }
                                    Text { text: modelData.label; font: Theme.bodyMedium; color: Theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
                                }
                                onClicked: { box.close(); providerItem.run(modelData.id) }
                            }
                        }
                    }
                }
            }
        }
    }
}
