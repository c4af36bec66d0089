// One status notice: an icon by level (none for info), at most three lines of text and the
// optional action; at most 500 wide (and never wider than the window) and at least 54 high;
// swiped away sideways. It slides, fades and grows in over 500 ms and goes out over 400 ms
// (200 ms when swiped), then asks to be removed.
// A text cut at three lines opens in place (a tap on it, or its expand button) to the whole text,
// selectable and copyable, scrolled when taller than half the window; an opened card stays until
// the user dismisses it.
import QtQuick
import QtQuick.Controls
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
    // The whole text is shown (the user opened the card).
    property bool expanded: false
    // The text does not fit in three lines, so the card can open. Narrowing the text for the
    // expand button keeps it cut, so this cannot flip back.
    readonly property bool expandable: expanded || shortText.truncated
    // 8 of outer spacing on either side, inside a narrow window too.
    readonly property real maxCardWidth: Math.min(500, Window.width > 0 ? Window.width - 16 : 500)
    readonly property real textWidth: maxCardWidth - 32 - 32 - (card.actionLabel !== "" ? 120 : 0) - (expandable ? 32 : 0)
    // The item that had the keyboard before the user clicked into the whole text; it gets it
    // back when the card closes or goes, or on Escape.
    property Item focusBefore: null

    function expand() {
        if (expanded) return;
        expanded = true;
        if (noticeModel) noticeModel.keep(noticeId);
    }
    function collapse() {
        giveBackFocus();
        fullText.deselect();
        expanded = false;
    }
    function giveBackFocus() {
        if (fullText.activeFocus && focusBefore) focusBefore.forceActiveFocus();
        focusBefore = null;
    }

    readonly property real cardWidth: Math.min(maxCardWidth, body.implicitWidth + 32)
    // The opened text scrolls beyond half the window's height.
    readonly property real maxTextHeight: Math.max(96, (Window.height > 0 ? Window.height : 600) / 2)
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
    onShownChanged: {
        if (!shown) giveBackFocus();
        shown ? enter.start() : leave.start();
    }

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
                id: shortText
                objectName: "noticeText"
                visible: !card.expanded
                Layout.maximumWidth: card.textWidth
                text: card.text
                font: Theme.labelLarge
                color: card.contentColor
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                topPadding: 8; bottomPadding: 8
                // A tap opens a cut text; a sideways drag is still the card's swipe.
                TapHandler { enabled: card.expandable; onTapped: card.expand() }
                HoverHandler { enabled: card.expandable; cursorShape: Qt.PointingHandCursor }
            }
            Flickable {
                id: scroll
                objectName: "noticeScroll"
                visible: card.expanded
                Layout.preferredWidth: card.textWidth
                Layout.preferredHeight: Math.min(fullText.implicitHeight, card.maxTextHeight)
                contentWidth: width
                contentHeight: fullText.implicitHeight
                clip: true
                // A mouse drag selects text; the wheel and the bar scroll.
                interactive: false
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: CommonScrollBar { id: bar; objectName: "noticeScrollBar" }
                function scrollBy(dy) {
                    contentY = Math.max(0, Math.min(contentHeight - height, contentY + dy));
                }
                WheelHandler {
                    enabled: scroll.contentHeight > scroll.height
                    onWheel: (event) => scroll.scrollBy(-event.angleDelta.y / 120 * 40)
                }
                TextEdit {
                    id: fullText
                    objectName: "noticeFullText"
                    width: scroll.width - (bar.visible ? 10 : 0)
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: card.text
                    font: Theme.labelLarge
                    color: card.contentColor
                    selectionColor: Theme.alpha(Theme.primary, 0.4)
                    selectedTextColor: Theme.onSurface
                    topPadding: 8; bottomPadding: 8
                    // Keep what is being selected in view.
                    onCursorRectangleChanged: {
                        const r = cursorRectangle;
                        if (r.y < scroll.contentY) scroll.contentY = Math.max(0, r.y);
                        else if (r.y + r.height > scroll.contentY + scroll.height)
                            scroll.contentY = Math.min(scroll.contentHeight - scroll.height, r.y + r.height - scroll.height);
                    }
                    Keys.onEscapePressed: (event) => {
                        event.accepted = card.focusBefore !== null;
                        card.giveBackFocus();
                    }
                    // Seen before the text takes the keyboard on a press.
                    PointHandler {
                        onActiveChanged: if (active && !fullText.activeFocus) card.focusBefore = card.Window.activeFocusItem
                    }
                }
            }
            Item { visible: card.expandable; width: 8; height: 1 }
            CommonIconButton {
                objectName: "noticeExpand"
                visible: card.expandable
                Layout.alignment: card.expanded ? Qt.AlignTop : Qt.AlignVCenter
                Layout.topMargin: card.expanded ? 8 : 0
                implicitWidth: 24; implicitHeight: 24
                tonal: true
                // A click leaves the keyboard where it was; Tab still reaches it.
                focusPolicy: Qt.TabFocus
                tooltip: card.expanded ? qsTrId("showLess") : qsTrId("showMore")
                contentItem: Item { CommonExpandIcon { anchors.centerIn: parent; expanded: card.expanded; size: 18; color: Theme.onSecondaryContainer } }
                onClicked: card.expanded ? card.collapse() : card.expand()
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
