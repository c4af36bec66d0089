// A panel that slides in from the right edge over a dimmed page: at most 360 wide, full height,
// opening in 300 ms and closing in 200 ms. With `asBottomSheet` set (a narrow window) it is a
// bottom sheet instead: full width up to 640, rising from the bottom edge to the height its
// content needs but at most 9/16 of the window, with rounded top corners and a drag handle.
// The dimmed page is announced by `barrierLabel`.
// The sheet takes the keyboard when it opens (Escape or Back closes it) and gives it back when it has
// closed. A window whose header stays above modals tells how high it is (`modalTopInset`); the
// sheet and its barrier keep below it.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

FocusScope {
    id: sheet
    property string title
    property real maxWidth: 360
    property bool asBottomSheet: false
    // Icon buttons of the sheet's bar: objects with `icon`, `tooltip` and `onPressed`.
    property var actions: []
    // What assistive technology announces for the dimmed page, which closes the sheet.
    property string barrierLabel: qsTr("Dismiss")
    // The tooltip of the sheet's close button.
    property string closeLabel: qsTr("Close")
    readonly property real bottomMaxWidth: 640
    // The content's own height: a scrolling body's content height, else its implicit height.
    readonly property real naturalHeight: {
        const c = body.children.length > 0 ? body.children[0] : null;
        if (!c) return 0;
        return c.contentHeight !== undefined ? c.contentHeight : c.implicitHeight;
    }
    default property alias content: body.data
    readonly property bool opened: controller.status === MotionController.Forward
                                   || controller.status === MotionController.Completed
    readonly property MotionController controller: MotionController {
        duration: Motion.sideSheetForward
        reverseDuration: Motion.sideSheetReverse
    }
    readonly property real slide: Motion.curve(Motion.StandardDecelerate, controller.value)
    readonly property alias panel: panel
    readonly property alias barrier: barrier
    signal closed()

    parent: T.Overlay.overlay
    anchors.fill: parent
    anchors.topMargin: Window.window && Window.window.modalTopInset !== undefined
                       ? Window.window.modalTopInset : 0
    visible: controller.status !== MotionController.Dismissed
    z: 900

    property Item returnFocus: null
    function open() {
        if (!opened) returnFocus = Window.activeFocusItem
        // The page behind is copied once as the sheet opens (see blurred below).
        if (!visible) blurred.scheduleUpdate()
        controller.forward()
        const first = firstFocusable(panel)
        ;(first || sheet).forceActiveFocus(Qt.PopupFocusReason)
    }
    // The first control of the sheet that takes the keyboard, in the order Tab visits them.
    function firstFocusable(item) {
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i]
            if (!c.visible || !c.enabled) continue
            if (c.activeFocusOnTab) return c
            const inner = firstFocusable(c)
            if (inner) return inner
        }
        return null
    }
    function close() {
        if (returnFocus && sheet.activeFocus) returnFocus.forceActiveFocus(Qt.PopupFocusReason)
        returnFocus = null
        controller.reverse()
    }
    Keys.onEscapePressed: close()
    // The back action (the Back key, the mouse's back button) closes the sheet and goes no
    // further: the page that opened it stays.
    Keys.onBackPressed: close()

    Connections {
        target: sheet.controller
        function onDismissed() { sheet.closed() }
    }

    // The page behind is shown blurred under the barrier: a copy of it drawn at a fifth of its
    // size and scaled back up smoothly, fading in with the barrier. The copy is taken when the
    // sheet opens and again after each change of the page that its owner reports
    // (refreshBackground), not redrawn with every frame of the page: a live copy of a page that
    // changes under it (a list scrolled, a card animating) is drawn by the software renderer
    // from a texture that the same frame replaces, which ends the program.
    // A change is copied once the page has drawn the frame that shows it, and once more when
    // the motions it started have ended.
    function refreshBackground() {
        if (!visible) return
        copyWanted = true
        settledCopy.restart()
    }
    // A new window size lays the page out anew: the copy of the old layout would be stretched.
    onWidthChanged: refreshBackground()
    onHeightChanged: refreshBackground()
    property bool copyWanted: false
    // A copy of a reported change is still to be taken.
    readonly property bool copyPending: copyWanted || settledCopy.running
    Connections {
        target: sheet.copyWanted ? sheet.Window.window : null
        function onFrameSwapped() {
            sheet.copyWanted = false
            blurred.scheduleUpdate()
        }
    }
    Timer {
        id: settledCopy
        interval: Motion.sideSheetForward + 50
        onTriggered: if (sheet.visible) blurred.scheduleUpdate()
    }
    readonly property Item blurSource: {
        const w = sheet.Window.window;
        if (!w) return null;
        const items = w.contentItem.children;
        for (let i = 0; i < items.length; ++i) {
            if (items[i] !== sheet.parent) return items[i];
        }
        return null;
    }
    ShaderEffectSource {
        id: blurred
        objectName: "pageCopy"
        anchors.fill: parent
        sourceItem: sheet.visible ? sheet.blurSource : null
        sourceRect: Qt.rect(0, sheet.y, sheet.width, sheet.height)
        live: false
        visible: sourceItem !== null
        smooth: true
        textureSize: Qt.size(Math.max(1, Math.round(width / 5)), Math.max(1, Math.round(height / 5)))
        opacity: Motion.curve(Motion.Ease, sheet.controller.value)
    }
    Rectangle {
        id: barrier
        anchors.fill: parent
        color: Theme.alpha("black", 0.54 * Motion.curve(Motion.Ease, sheet.controller.value))
        Accessible.role: Accessible.Button
        Accessible.name: sheet.barrierLabel
        Accessible.onPressAction: sheet.close()
        MouseArea {
            anchors.fill: parent
            onClicked: sheet.close()
            // The page under the barrier does not scroll while the sheet is open.
            onWheel: wheel => wheel.accepted = true
        }
    }
    SheetProvider {
        id: panel
        type: sheet.asBottomSheet ? SheetProvider.BottomSheet : SheetProvider.SideSheet
        // A bottom sheet's chrome: the drag handle (10), its bar (48) and the gap below (6).
        readonly property real chromeHeight: 64
        width: sheet.asBottomSheet ? Math.min(sheet.bottomMaxWidth, sheet.width) : Math.min(sheet.maxWidth, sheet.width)
        height: sheet.asBottomSheet ? Math.min(sheet.height * 9 / 16, chromeHeight + sheet.naturalHeight) : sheet.height
        x: sheet.asBottomSheet ? (sheet.width - width) / 2 : sheet.width - width * sheet.slide
        y: sheet.asBottomSheet ? sheet.height - height * sheet.slide : 0
        clip: sheet.asBottomSheet
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.title

        // Only the top corners are round: the rounded shape reaches one radius below the
        // window's edge, where its lower corners are cut off.
        Rectangle {
            visible: sheet.asBottomSheet
            width: parent.width
            height: parent.height + radius
            radius: 28
            color: Theme.surfaceContainerLow
        }
        AdaptiveSheetScaffold {
            anchors.fill: parent
            title: sheet.title
            actions: sheet.actions
            closeTooltip: sheet.closeLabel
            color: sheet.asBottomSheet ? "transparent" : Theme.surfaceContainerLow
            onCloseRequested: sheet.close()
            Item {
                id: body
                anchors.fill: parent
            }
        }
    }
    // Over the whole sheet, taking only the back button: the controls below keep every other
    // press (a control takes all buttons, so a handler under them would never see this one).
    Item {
        anchors.fill: parent
        z: 1
        TapHandler {
            acceptedButtons: Qt.BackButton
            // Taken whole at the press, so the page's own back handling under it never sees it.
            gesturePolicy: TapHandler.WithinBounds
            onTapped: sheet.close()
        }
    }
}
