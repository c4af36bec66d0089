// One proxy of a group: its name, its description or type, and its delay (a loading indicator
// while a test runs, a bolt that starts one while nothing is known, else the delay in its colour).
// Pressing the card asks for the proxy; the selected card is the group's selected name.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

CommonCard {
    id: card
    objectName: "proxyCard:" + groupName + "." + proxy.name
    property string groupName
    property var proxy: ({ name: "", type: "", desc: "", delay: null, pending: false })
    property string groupKind: "select"   // select, url-test, fallback, load-balance, relay
    property string cardType: "expand"    // expand, shrink, min
    property string selectedName
    property string storedName
    readonly property bool automatic: groupKind === "url-test" || groupKind === "fallback"
    readonly property real bodyMediumHeight: Measure.lineHeight(Theme.bodyMedium)
    readonly property real bodySmallHeight: Measure.lineHeight(Theme.bodySmall)
    readonly property real labelSmallHeight: Measure.lineHeight(Theme.labelSmall)
    readonly property string delayState: proxy.pending ? "pending"
                                        : (proxy.delay === null || proxy.delay === undefined ? "none" : "value")
    readonly property var delay: delayState === "value"
        ? proxies.delayTextFor(proxy.delay, groupName, proxies.resolveRevision) : null

    type: CommonCard.Plain
    radius: 20
    selected: selectedName !== "" && selectedName === proxy.name
    pressAction: function() { proxies.pressProxy(card.groupName, card.proxy.name) }
    leftPadding: 12
    rightPadding: 12
    topPadding: 12
    bottomPadding: 12
    implicitHeight: topPadding + bottomPadding + column.implicitHeight
    Accessible.name: proxy.name

    contentItem: Item {
        Column {
            id: column
            width: parent.width
            spacing: 0
            Item {
                width: parent.width
                height: (card.cardType === "min" ? 1 : 2) * card.bodyMediumHeight
                EmojiText {
                    objectName: "proxyName"
                    width: parent.width
                    source: card.proxy.name
                    maxLines: card.cardType === "min" ? 1 : 2
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.onSurface
                }
            }
            Item { width: 1; height: 8 }
            // Standard cards: the description above the delay.
            Item {
                visible: card.cardType === "expand"
                width: parent.width
                height: visible ? card.bodySmallHeight : 0
                EmojiText {
                    objectName: "proxyDesc"
                    width: parent.width
                    source: card.proxy.desc
                    maxLines: 1
                    elide: Text.ElideRight
                    font: Theme.bodySmall
                    color: Theme.onSurface
                    opacity: 0.8
                }
            }
            Item { visible: card.cardType === "expand"; width: 1; height: visible ? 6 : 0 }
            Item {
                width: parent.width
                height: card.cardType === "expand" ? card.labelSmallHeight : card.bodySmallHeight
                TooltipText {
                    visible: card.cardType !== "expand"
                    anchors { left: parent.left; right: delayBox.left; rightMargin: 4; verticalCenter: parent.verticalCenter }
                    text: card.proxy.type
                    maxLines: 1
                    font: Theme.bodySmall
                    color: Theme.onSurface
                    opacity: 0.8
                }
                FadeBox {
                    id: delayBox
                    width: card.cardType === "expand" ? parent.width : Math.min(parent.width / 2, 72)
                    height: card.labelSmallHeight
                    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                    alignment: card.cardType === "expand" ? Qt.AlignLeft | Qt.AlignVCenter : Qt.AlignRight | Qt.AlignVCenter
                    key: card.delayState === "value" ? "value" + card.proxy.delay : card.delayState
                    content: card.delayState === "pending" ? pendingC : (card.delayState === "none" ? boltC : valueC)
                }
            }
        }
        // An automatic group's pinned member: the tick over the top-right corner.
        Rectangle {
            visible: card.automatic && card.storedName !== "" && card.storedName === card.proxy.name
            objectName: "computedMark"
            x: parent.width + card.rightPadding - 8 - width
            y: -card.topPadding + 8
            width: 32; height: 32; radius: 16
            color: Theme.secondaryContainer
            SelectIcon { anchors.centerIn: parent }
        }
    }

    Component {
        id: pendingC
        CommonCircleLoading { objectName: "delayPending"; size: card.labelSmallHeight; width: size; height: size }
    }
    Component {
        id: boltC
        AbstractButton {
            objectName: "delayTestButton"
            width: card.labelSmallHeight; height: card.labelSmallHeight
            padding: 0
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: qsTrId("delayTest")
            Accessible.name: qsTrId("delayTest")
            contentItem: ShellIcon { name: "bolt"; size: card.labelSmallHeight; color: Theme.primary; strokeWidth: 1.2 }
            background: null
            onClicked: proxies.testProxy(card.groupName, card.proxy.name)
        }
    }
    Component {
        id: valueC
        Text {
            objectName: "delayText"
            // Cut inside the box, which keeps inside the card.
            width: Math.min(implicitWidth, delayBox.width)
            text: card.delay ? card.delay.text : ""
            color: card.delay ? card.delay.color : Theme.onSurface
            font: Theme.labelSmall
            elide: Text.ElideRight
            maximumLineCount: 1
            MouseArea { anchors.fill: parent; onClicked: proxies.testProxy(card.groupName, card.proxy.name) }
        }
    }
}
