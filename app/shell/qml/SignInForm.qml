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
    // The failure of the other form, left behind when the form turned; hidden until the next send.
    property string leftError: ""
    readonly property string errorText: auth.error !== "" && auth.error !== "OFFLINE_GRACE"
                                        && auth.error !== leftError
                                        ? qsTrId(shell.reasonKey(auth.error)) : ""

    // The form opens with the cursor in its first field, and goes back to it when it turns
    // between signing in and creating an account.
    // After a log-out or an ended session in this run the user name is already there.
    Component.onCompleted: {
        if (username.text === "" && auth.lastUsername) username.text = auth.lastUsername;
        username.forceActiveFocus();
    }
    onRegisteringChanged: { leftError = auth.error; username.forceActiveFocus() }

    function submit() {
        if (auth.busy || username.text.trim() === "" || password.text === "") return;
        leftError = "";
        if (registering)
            auth.registerAccount(username.text.trim(), password.text, invite.text.trim());
        else
            auth.login(username.text.trim(), password.text);
    }

    // The card in the middle; a window too short for it scrolls it.
    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.height + 32)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: CommonScrollBar { objectName: "signInScrollBar" }

        // The control with the keyboard is scrolled into view.
        function reveal(item) {
            for (let p = item; p && p !== card; p = p.parent) {
                if (!p.parent) return;
            }
            const top = item.mapToItem(scroller.contentItem, 0, 0).y - 8;
            const bottom = top + item.height + 16;
            if (top < contentY) contentY = Math.max(0, top);
            else if (bottom > contentY + height) contentY = Math.min(contentHeight - height, bottom - height);
        }
        Connections {
            target: form.Window
            function onActiveFocusItemChanged() {
                if (form.Window.activeFocusItem) scroller.reveal(form.Window.activeFocusItem);
            }
        }

        Rectangle {
            id: card
            x: (scroller.width - width) / 2
            y: Math.max(16, (scroller.height - height) / 2)
            width: Math.min(420, scroller.width - 32)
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
                    Layout.fillWidth: true; elide: Text.ElideRight
                    text: form.registering ? qsTrId("register") : qsTrId("login")
                    font: Theme.titleLarge; color: Theme.onSurface
                }
                Text {
                    Layout.fillWidth: true; wrapMode: Text.Wrap
                    text: form.registering ? qsTrId("registerTip") : qsTrId("loginTip"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant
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
                    id: invite; objectName: "inviteField"; Layout.fillWidth: true; visible: form.registering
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
                    // While the service is asked the button says so in full colour (a disabled
                    // button's faint text is easy to miss) and takes no second press.
                    enabled: auth.busy || (username.text.trim() !== "" && password.text !== "")
                    text: auth.busy ? (form.registering ? qsTrId("registering") : qsTrId("signingIn"))
                                    : form.registering ? qsTrId("register") : qsTrId("login")
                    onClicked: if (!auth.busy) form.submit()
                }
                // The two links share a row where they fit, else stand one above the other.
                GridLayout {
                    Layout.fillWidth: true
                    columns: switchLink.implicitWidth + forgotLink.implicitWidth <= column.width ? 3 : 1
                    rowSpacing: 0
                    ThemedButton {
                        id: switchLink
                        objectName: "switchRegister"
                        kind: "text"
                        leftPadding: 12; rightPadding: 12
                        Layout.fillWidth: true
                        Layout.maximumWidth: implicitWidth
                        text: form.registering ? qsTrId("haveAccount") : qsTrId("createAccount")
                        onClicked: form.registering = !form.registering
                    }
                    Item { visible: parent.columns > 1; Layout.fillWidth: true }
                    ThemedButton {
                        id: forgotLink
                        objectName: "forgotPassword"
                        leftPadding: 12; rightPadding: 12
                        Layout.fillWidth: true
                        Layout.maximumWidth: implicitWidth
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
                    Layout.maximumWidth: column.width
                    kind: "outlined"; iconName: "supportAgent"
                    text: qsTrId("contactSupport")
                    onClicked: supportDialog.openFor("")
                }
            }
        }
    }

    ResetPasswordDialog { id: resetDialog; username: username.text.trim() }
    SupportDialog { id: supportDialog; parent: Overlay.overlay }
}
