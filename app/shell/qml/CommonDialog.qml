// The frame of the application's simple dialogs: a title, content that scrolls inside a box of
// W - 40 but at most 300 wide and at most min(H - 40, 500) high, and the actions.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Popup {
    id: dialog
    // Above the side sheets (z 900 in the popup layer): a dialog opened from a sheet is on top.
    z: 1000
    property string title: ""
    property Component content: null
    default property alias actions: actionRow.data
    property real contentHorizontalInset: 16
    property real contentVerticalInset: 12
    property color backgroundColor: Theme.surfaceContainerHigh
    // While set, the content's end stays in view as the content grows (until the user scrolls).
    property bool stickToEnd: false
    // Over the whole window (the popup layer, for one), the dialog keeps below a header that
    // stays above modals.
    readonly property real headerInset: parent && parent.Window.window
                                     && parent.Window.window.modalTopInset !== undefined
                                     && parent.y <= 0 && parent.height >= parent.Window.window.height
                                     ? parent.Window.window.modalTopInset : 0
    readonly property real areaHeight: (parent ? parent.height : 0) - headerInset
    readonly property var box: shell.dialogBox(parent ? parent.width : 0, areaHeight)
    readonly property alias contentBox: area

    modal: true
    // The dialog takes the keyboard when it opens, so Escape reaches it: its first control in Tab
    // order (the content's, else the actions') has it, and what had it before gets it back when
    // the dialog has closed (a sheet it was opened from still closes with Escape).
    focus: true
    property Item returnFocus: null
    onAboutToShow: returnFocus = parent && parent.Window ? parent.Window.activeFocusItem : null
    onOpened: {
        const first = firstFocusable(contentItem);
        if (first) first.forceActiveFocus(Qt.TabFocusReason);
    }
    onClosed: {
        const back = returnFocus;
        returnFocus = null;
        if (back && back.visible && back.enabled) back.forceActiveFocus(Qt.PopupFocusReason);
    }
    function firstFocusable(item) {
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i];
            if (!c.visible || !c.enabled) continue;
            if (c.activeFocusOnTab) return c;
            const inner = firstFocusable(c);
            if (inner) return inner;
        }
        return null;
    }
    // It grows from 90 % and fades in, and fades out when it closes.
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Motion.disableAnimations ? 0 : 250; easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: Motion.disableAnimations ? 0 : 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Motion.disableAnimations ? 0 : 150; easing.type: Easing.InCubic }
    }
    padding: 0
    // A short window still shows the title and the actions; the content scrolls.
    height: Math.min(implicitHeight, (parent ? areaHeight : implicitHeight) - 16)
    x: ((parent ? parent.width : 0) - width) / 2
    y: headerInset + (areaHeight - height) / 2
    background: Rectangle { color: dialog.backgroundColor; radius: 28 }
    Overlay.modal: Rectangle { color: Theme.alpha(Theme.scrim, 0.5) }

    contentItem: ColumnLayout {
        spacing: 0
        // The back action closes the dialog as Escape does, where Escape may.
        Keys.onBackPressed: if (dialog.closePolicy & Popup.CloseOnEscape) dialog.close()
        Text {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            Layout.margins: 24
            Layout.bottomMargin: 12
            text: dialog.title; font: Theme.titleLarge; color: Theme.onSurface; wrapMode: Text.Wrap
        }
        Flickable {
            id: area
            objectName: "dialogContent"
            Layout.leftMargin: dialog.contentHorizontalInset
            Layout.rightMargin: dialog.contentHorizontalInset
            Layout.topMargin: dialog.contentVerticalInset
            Layout.bottomMargin: dialog.contentVerticalInset
            Layout.preferredWidth: dialog.box.width
            Layout.preferredHeight: Math.min(loader.implicitHeight, dialog.box.maxHeight)
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            contentHeight: loader.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Content taller than the dialog shows its bar, so what lies below the fold is seen
            // to be there.
            ScrollBar.vertical: CommonScrollBar { id: bar; objectName: "dialogScrollBar"; thumbAlwaysVisible: true }
            // The content keeps clear of the bar, so that it is never drawn over values at the
            // right edge.
            readonly property bool overflows: loader.implicitHeight > dialog.box.maxHeight
            Loader {
                id: loader
                width: area.width - (area.overflows ? bar.width + 4 : 0)
                sourceComponent: dialog.content
            }
            // The control with the keyboard is scrolled into view.
            function reveal(item) {
                let inside = false;
                for (let p = item; p; p = p.parent) {
                    if (p === loader) { inside = true; break; }
                }
                if (!inside) return;
                const top = item.mapToItem(area.contentItem, 0, 0).y - 8;
                const bottom = top + item.height + 16;
                if (top < contentY) contentY = Math.max(0, top);
                else if (bottom > contentY + height) contentY = Math.max(0, Math.min(contentHeight - height, bottom - height));
            }
            // To the end of the content (the newest of a thread, the field below it).
            function toEnd() { contentY = Math.max(0, contentHeight - height) }
            onContentHeightChanged: if (dialog.stickToEnd) toEnd()
            onHeightChanged: if (dialog.stickToEnd) toEnd()
            onMovementStarted: dialog.stickToEnd = false
            Connections {
                target: dialog.opened ? area.Window : null
                function onActiveFocusItemChanged() {
                    if (area.Window.activeFocusItem) area.reveal(area.Window.activeFocusItem);
                }
            }
        }
        RowLayout {
            id: actionRow
            Layout.alignment: Qt.AlignRight
            Layout.margins: 16
            spacing: 8
        }
    }
}
