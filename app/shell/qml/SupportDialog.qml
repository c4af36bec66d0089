// The support conversation: the thread (the user's own messages on the right), a field for a new
// message and, without an account, one for the contact name. The thread is loaded when the
// dialog opens and every 60 s while it stays open; failures show as notices.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

CommonDialog {
    id: dialog
    objectName: "supportDialog"
    // The signed-in user; empty without an account, which asks for a contact name.
    property string username: ""
    readonly property bool needsContact: username === ""
    property var messages: []
    property bool loading: false
    property bool sending: false
    // The fields live in the dialog's content; the send button reads them through these.
    property string draft: ""
    property string contact: ""
    // Without an account the first message names the contact; the service keeps it, so once
    // the thread holds a message of the user's the name is fixed.
    readonly property bool contactFixed: needsContact && messages.some(m => m.mine)
    readonly property bool canSend: !sending && draft.trim() !== ""
                                    && (!needsContact || contactFixed || contact.trim() !== "")

    // Empties the message field once its message is in the thread.
    signal clearDraft()
    // The dialog has opened: its first field takes the keyboard.
    signal focusFirst()
    readonly property alias refresh: refreshTimer

    function openFor(name) {
        username = name;
        messages = [];
        open();
    }
    function load() {
        loading = true;
        auth.fetchSupportMessages();
    }
    function send() {
        if (!canSend) return;
        sending = true;
        auth.sendSupportMessage(contact.trim(), draft.trim());
    }

    title: qsTrId("contactSupport")
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: { load(); focusFirst() }
    onClosed: { loading = false; sending = false }

    Timer {
        id: refreshTimer
        interval: 60000
        repeat: true
        running: dialog.opened
        onTriggered: dialog.load()
    }

    Connections {
        target: auth
        enabled: dialog.opened
        function onSupportMessages(list) {
            const grew = list.length !== dialog.messages.length;
            dialog.messages = list;
            // The newest message and the field below it are in view once laid out.
            if (grew) { dialog.stickToEnd = true; dialog.contentBox.toEnd(); }
            if (dialog.sending) dialog.clearDraft();
            dialog.loading = false;
            dialog.sending = false;
        }
        function onSupportFailed(operation, reason) {
            const key = operation === "send" ? "supportSendFailed" : "supportLoadFailed";
            const why = shell.reasonKey(reason);
            notices.show(qsTrId(key) + (why !== "waitingAuthorizationTip" ? " " + qsTrId(why) : ""), "error");
            if (operation === "send") dialog.sending = false; else dialog.loading = false;
        }
    }

    content: Component {
        ColumnLayout {
            spacing: 8
            Connections {
                target: dialog
                function onFocusFirst() { (dialog.needsContact && !dialog.contactFixed ? contactField : messageField).forceActiveFocus() }
            }

            Text {
                objectName: "supportEmpty"
                visible: dialog.messages.length === 0
                Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                text: dialog.loading ? qsTrId("supportLoading") : qsTrId("supportEmpty")
                font: Theme.bodyMedium; color: Theme.onSurfaceVariant
            }
            Repeater {
                objectName: "supportThread"
                model: dialog.messages
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "supportBubble" + index
                    readonly property bool mine: modelData.mine
                    Layout.alignment: modelData.mine ? Qt.AlignRight : Qt.AlignLeft
                    Layout.maximumWidth: parent ? parent.width * 0.85 : 240
                    implicitWidth: Math.min(body.implicitWidth + 24, parent ? parent.width * 0.85 : 240)
                    implicitHeight: body.implicitHeight + 16
                    radius: 14
                    color: modelData.mine ? Theme.primaryContainer : Theme.surfaceContainerHighest
                    TextEdit {
                        id: body
                        objectName: "body"
                        anchors { fill: parent; margins: 8; leftMargin: 12; rightMargin: 12 }
                        readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
                        text: modelData.body; font: Theme.bodyMedium
                        color: modelData.mine ? Theme.onPrimaryContainer : Theme.onSurface
                    }
                }
            }
            AppTextField {
                id: contactField
                objectName: "supportContact"
                visible: dialog.needsContact
                enabled: !dialog.contactFixed
                Layout.fillWidth: true
                label: qsTrId("supportContactName")
                onTextChanged: dialog.contact = text
                KeyNavigation.tab: messageField
            }
            AppTextField {
                id: messageField
                objectName: "supportMessage"
                Layout.fillWidth: true
                label: qsTrId("supportMessage")
                onTextChanged: dialog.draft = text
                onAccepted: dialog.send()
                Connections { target: dialog; function onClearDraft() { messageField.clear() } }
            }
        }
    }

    ThemedButton { kind: "text"; text: qsTrId("close"); onClicked: dialog.close() }
    ThemedButton {
        objectName: "supportSend"
        text: qsTrId("supportSend")
        enabled: dialog.canSend
        onClicked: dialog.send()
    }
}
