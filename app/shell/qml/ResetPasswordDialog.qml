// The password reset: a user name and the new password typed twice; closes when the account
// service accepted it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Dialog {
    id: dialog
    property string username: ""
    property bool running: false
    modal: true
    // It takes the keyboard when it opens (the first field to fill has the cursor), and dims the
    // window as every other dialog does.
    focus: true
    Overlay.modal: Rectangle { color: Theme.alpha(Theme.scrim, 0.5) }
    x: ((parent ? parent.width : width) - width) / 2
    y: ((parent ? parent.height : height) - height) / 2
    width: Math.min(400, (parent ? parent.width : 400) - 32)
    title: qsTrId("forgotPassword")
    padding: 24
    background: Rectangle { color: Theme.surfaceContainerHigh; radius: 28 }
    header: Text {
        text: dialog.title; font: Theme.titleLarge; color: Theme.onSurface
        leftPadding: 24; topPadding: 24
    }
    // The failure shown when the dialog opened (the sign-in's) is not the reset's: it stays
    // hidden until the reset is sent.
    property string leftError: ""
    onOpened: {
        user.text = username; first.text = ""; second.text = ""; running = false;
        leftError = auth.error;
        (user.text === "" ? user : first).forceActiveFocus();
    }
    readonly property bool failed: auth.error !== "" && auth.error !== leftError
    readonly property bool ready: !running && user.text.trim() !== "" && first.text !== "" && first.text === second.text
    function send() {
        if (!ready) return;
        leftError = "";
        running = true;
        auth.resetPassword(user.text.trim(), first.text);
    }

    readonly property bool mismatch: second.text !== "" && first.text !== second.text

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        AppTextField { id: user; objectName: "resetUser"; Layout.fillWidth: true; label: qsTrId("username"); onAccepted: first.forceActiveFocus() }
        PasswordField { id: first; objectName: "resetPassword"; Layout.fillWidth: true; label: qsTrId("newPassword"); onAccepted: second.forceActiveFocus() }
        PasswordField { id: second; objectName: "resetConfirmPassword"; Layout.fillWidth: true; label: qsTrId("confirmPassword"); onAccepted: dialog.send() }
        Text {
            objectName: "resetError"
            Layout.fillWidth: true; wrapMode: Text.Wrap
            visible: dialog.mismatch || dialog.failed
            text: dialog.mismatch ? qsTrId("passwordMismatch")
                                  : dialog.failed ? qsTrId(shell.reasonKey(auth.error)) : ""
            color: Theme.error; font: Theme.bodyMedium
        }
    }
    footer: DialogButtonBox {
        background: null
        padding: 16
        ThemedButton { kind: "text"; text: qsTrId("cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        ThemedButton {
            objectName: "resetConfirm"
            text: qsTrId("confirm")
            enabled: dialog.ready
            onClicked: dialog.send()
        }
    }
    Connections {
        target: auth
        function onResetFinished(ok) {
            dialog.running = false;
            if (ok) dialog.close();
        }
    }
}
