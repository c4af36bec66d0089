// The sign-in form, which also registers a new account (with an invite code) and opens the
// password reset. The account's outcome comes back through its state: busy while it runs, the
// reason code of a failure as error.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Item {
    id: form
    objectName: "signInForm"
    property bool registering: false
    readonly property alias support: supportDialog
    readonly property string errorText: auth.error !== "" && auth.error !== "OFFLINE_GRACE"
                                        ? qsTrId(shell.reasonKey(auth.error)) : ""

    // The form opens with the cursor in its first field.
    Component.onCompleted: username.forceActiveFocus()

    function submit() {
        if (username.text.trim() === "" || password.text === "") return;
        if (registering)
            auth.registerAccount(username.text.trim(), password.text, invite.text.trim());
        else
            auth.login(username.text.trim(), password.text);
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: Math.min(420, form.width - 32)
        height: column.implicitHeight + 56
        radius: 24
        color: Theme.surfaceContainerLow
        border.color: Theme.outlineVariant

        ColumnLayout {
            id: column
            x: 28; y: 28
            width: card.width - 56
            spacing: 14
            Text {
                text: form.registering ? qsTrId("register") : qsTrId("login")
                font: Theme.titleLarge; color: Theme.onSurface
            }
            Text {
                Layout.fillWidth: true; wrapMode: Text.Wrap
                text: qsTrId("loginTip"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant
            }
            // No keychain: the sign-in works, but only for this run.
            Text {
                objectName: "sessionOnlyNote"
                Layout.fillWidth: true; wrapMode: Text.Wrap
                visible: auth.sessionOnly
                text: qsTrId("sessionNotRemembered"); font: Theme.bodyMedium; color: Theme.tertiary
            }
            AppTextField { id: username; objectName: "usernameField"; Layout.fillWidth: true; label: qsTrId("username"); onAccepted: form.submit() }
            PasswordField { id: password; objectName: "passwordField"; Layout.fillWidth: true; label: qsTrId("password"); onAccepted: form.submit() }
            AppTextField {
                id: invite; Layout.fillWidth: true; visible: form.registering
                label: qsTrId("inviteCode"); onAccepted: form.submit()
            }
            Text {
                Layout.fillWidth: true; wrapMode: Text.Wrap
                visible: form.errorText !== ""
                text: form.errorText; font: Theme.bodyMedium; color: Theme.error
            }
            ThemedButton {
                id: submitButton
                objectName: "signInButton"
                Layout.fillWidth: true
                enabled: !auth.busy && username.text.trim() !== "" && password.text !== ""
                text: auth.busy ? "…" : form.registering ? qsTrId("register") : qsTrId("login")
                onClicked: form.submit()
            }
            RowLayout {
                Layout.fillWidth: true
                ThemedButton {
                    kind: "text"
                    text: form.registering ? qsTrId("haveAccount") : qsTrId("createAccount")
                    onClicked: form.registering = !form.registering
                }
                Item { Layout.fillWidth: true }
                ThemedButton {
                    kind: "text"; visible: !form.registering
                    text: qsTrId("forgotPassword")
                    onClicked: resetDialog.open()
                }
            }
            // Without an account (or on a device that must be reset) support is asked with a
            // contact name.
            ThemedButton {
                objectName: "signInSupport"
                Layout.alignment: Qt.AlignHCenter
                kind: "text"
                text: qsTrId("contactSupport")
                onClicked: supportDialog.openFor("")
            }
        }
    }

    ResetPasswordDialog { id: resetDialog; username: username.text.trim() }
    SupportDialog { id: supportDialog; parent: Overlay.overlay }
}
