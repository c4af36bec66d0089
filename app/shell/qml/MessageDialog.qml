// The common message dialog: a title, a text that scrolls when long, and its buttons; sized by
// the common dialog's box rule. Answers through the shell.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Popup {
    id: dialog
    property string title: ""
    property string text: ""
    property string confirmText: ""
    property string cancelText: ""
    property bool dismissible: true
    // Over the whole window (the popup layer, for one), the dialog keeps below a header that
    // stays above modals.
    readonly property real headerInset: parent && parent.Window.window
                                     && parent.Window.window.modalTopInset !== undefined
                                     && parent.y <= 0 && parent.height >= parent.Window.window.height
                                     ? parent.Window.window.modalTopInset : 0
    readonly property real areaHeight: (parent ? parent.height : 0) - headerInset
    readonly property var box: shell.dialogBox(parent ? parent.width : 0, areaHeight)

    function ask(t, body, confirm, cancel, canDismiss) {
        title = t; text = body; confirmText = confirm; cancelText = cancel; dismissible = canDismiss;
        open();
    }
    function answer(ok) {
        close();
        shell.answerDialog(ok);
    }

    modal: true
    // Above the side sheets (z 900 in the popup layer).
    z: 1000
    // The dialog takes the keyboard when it opens, so Escape reaches it.
    focus: true
    // It grows from 90 % and fades in, and fades out when it closes.
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Motion.disableAnimations ? 0 : 250; easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: Motion.disableAnimations ? 0 : 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Motion.disableAnimations ? 0 : 150; easing.type: Easing.InCubic }
    }
    closePolicy: dismissible ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    onClosed: if (!answered) shell.answerDialog(false)
    property bool answered: false
    onAboutToShow: answered = false
    width: box.width
    height: Math.min(implicitHeight, box.maxHeight)
    x: ((parent ? parent.width : 0) - width) / 2
    y: headerInset + (areaHeight - height) / 2
    padding: 24
    background: Rectangle { color: Theme.surfaceContainerHigh; radius: 28 }
    Overlay.modal: Rectangle { color: Theme.alpha(Theme.scrim, 0.5) }

    contentItem: ColumnLayout {
        objectName: "messageDialog"
        // The back action closes the dialog as Escape does, where Escape may.
        Keys.onBackPressed: if (dialog.closePolicy & Popup.CloseOnEscape) dialog.close()
        spacing: 16
        Text { Layout.fillWidth: true; text: dialog.title; font: Theme.titleLarge; color: Theme.onSurface; wrapMode: Text.Wrap }
        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: body.implicitHeight
            contentHeight: body.implicitHeight
            clip: true
            ScrollBar.vertical: CommonScrollBar { objectName: "messageScrollBar" }
            Text { id: body; width: parent.width; text: dialog.text; font: Theme.bodyMedium; color: Theme.onSurfaceVariant; wrapMode: Text.Wrap }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            ThemedButton { kind: "text"; visible: dialog.cancelText !== ""; text: dialog.cancelText; onClicked: { dialog.answered = true; dialog.answer(false) } }
            ThemedButton { objectName: "dialogConfirm"; text: dialog.confirmText; onClicked: { dialog.answered = true; dialog.answer(true) } }
        }
    }
}
