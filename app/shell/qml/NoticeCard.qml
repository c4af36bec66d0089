// One status notice: an icon by level (none for info), at most three lines of text and the
// optional action; at most 500 wide and at least 54 high; swiped away sideways. It slides, fades
// and grows in over 500 ms and goes out over 400 ms (200 ms when swiped), then asks to be removed.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

Item {
    id: card
    objectName: "noticeCard"
    required property string noticeId
    required property string text
    required property string level
    required property bool shown
    required property bool swiped
    required property string actionLabel
    property var noticeModel: null

    readonly property real cardWidth: Math.min(500, body.implicitWidth + 32)
    property real progress: 0
    width: cardWidth + 16
    height: (Math.max(54, body.implicitHeight) + 10) * progress
    opacity: progress
    clip: true
    enabled: shown

    function iconFor(l) { return l === "success" ? "checkCircle" : l === "warning" ? "warning" : l === "error" ? "errorOutline" : "" }
    // The colours of the level: the card, its text and its icon.
    readonly property color containerColor: level === "error" ? Theme.errorContainer : Theme.surfaceContainerHigh
    readonly property color contentColor: level === "error" ? Theme.onErrorContainer : Theme.onSurfaceVariant
    readonly property color iconColor: level === "success" ? Theme.primary : level === "warning" ? Theme.tertiary
                                       : level === "error" ? Theme.onErrorContainer : Theme.onSurfaceVariant

    NumberAnimation on progress {
        id: enter
        running: false
        to: 1
        duration: Motion.disableAnimations ? 0 : 500
        easing.type: Easing.OutCubic
    }
    NumberAnimation on progress {
        id: leave
        running: false
        to: 0
        duration: Motion.disableAnimations ? 0 : (card.swiped ? 200 : 400)
        easing.type: Easing.InCubic
        // Removed after this handler: the removal destroys this card.
        onFinished: if (card.noticeModel) Qt.callLater(card.noticeModel.remove, card.noticeId)
    }
    Component.onCompleted: shown ? enter.start() : leave.start()
    onShownChanged: shown ? enter.start() : leave.start()

    // The card's shadow (it floats at elevation 6): soft layers just below and around it, moving
    // with it, inside the card's outer spacing.
    Item {
        objectName: "noticeShadow"
        x: surface.x; y: surface.y
        width: surface.width; height: surface.height
        Repeater {
            model: 4
            Rectangle {
                required property int index
                x: -index; y: 1 + index
                width: parent.width + 2 * index; height: parent.height + index
                radius: surface.radius + index
                color: "#17000000"
            }
        }
    }
    Rectangle {
        id: surface
        objectName: "noticeSurface"
        x: 8 + drag.offset
        y: 2
        width: card.cardWidth
        height: Math.max(54, body.implicitHeight)
        radius: 20
        color: card.containerColor
        RowLayout {
            id: body
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: card.cardWidth - 32
            spacing: 0
            ShellIcon {
                objectName: "noticeIcon"
                visible: card.level !== "info"
                name: card.iconFor(card.level)
                size: 20
                color: card.iconColor
            }
            Item { visible: card.level !== "info"; width: 12; height: 1 }
            Text {
                objectName: "noticeText"
                Layout.maximumWidth: 500 - 32 - 32 - (card.actionLabel !== "" ? 120 : 0)
                text: card.text
                font: Theme.labelLarge
                color: card.contentColor
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                topPadding: 8; bottomPadding: 8
            }
            Item { visible: card.actionLabel !== ""; width: 16; height: 1 }
            ThemedButton {
                objectName: "noticeAction"
                visible: card.actionLabel !== ""
                kind: "tonal"
                implicitHeight: 32
                leftPadding: 8; rightPadding: 8
                text: card.actionLabel
                onClicked: if (card.noticeModel) card.noticeModel.runAction(card.noticeId)
            }
        }
    }

    // A horizontal swipe in either direction: released past 40 % of the width, or flung faster
    // than 700 px/s the way it was moving, it goes; otherwise it snaps back.
    DragHandler {
        id: drag
        property real offset: 0
        property real releaseVelocity: 0
        target: null
        yAxis.enabled: false
        onTranslationChanged: {
            offset = translation.x;
            releaseVelocity = centroid.velocity.x;
            if (card.noticeModel) card.noticeModel.setDragging(card.noticeId, Math.abs(offset) > 0);
        }
        onActiveChanged: {
            if (active) return;
            const flung = Math.abs(releaseVelocity) > 700 && releaseVelocity * offset > 0;
            if (Math.abs(offset) >= card.cardWidth * 0.4 || flung) {
                if (card.noticeModel) card.noticeModel.cancel(card.noticeId, true);
            } else {
                snapBack.start();
            }
        }
        NumberAnimation on offset { id: snapBack; running: false; to: 0; duration: 200
            onFinished: if (card.noticeModel) card.noticeModel.setDragging(card.noticeId, false) }
    }
}
