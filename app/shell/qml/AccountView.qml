// The account page: who is signed in and the state of the authorization, the expiry, the referral
// code, the plans that can be bought, support and logout.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Flickable {
    id: page
    readonly property string phase: auth.phase
    readonly property bool selectable: shell.plansSelectable(auth.phase, auth.reason)
    readonly property string statusText: phase === "authorized"
        ? (auth.offline ? qsTrId("offlineGraceActive") : qsTrId("authorizationActive"))
        : qsTrId(shell.reasonKey(auth.reason))
    readonly property bool sessionEnded: phase === "blocked" && auth.reason === "AUTHORIZATION_REQUIRED"
    signal planChosen(var plan)
    onPlanChosen: plan => { if (typeof payment !== "undefined") payment.start(plan) }
    Component.onCompleted: if (typeof payment !== "undefined") payment.pageShown = true
    Component.onDestruction: if (typeof payment !== "undefined") payment.pageShown = false
    Connections {
        target: typeof payment !== "undefined" ? payment : null
        function onSnack(key) { page.snack = qsTrId(key); snackTimer.restart() }
    }
    property string snack: ""
    // Scrolls the page so that the item is in view, when it is not.
    function reveal(item) {
        const top = item.mapToItem(column, 0, 0).y + column.y
        if (top >= contentY && top + item.height <= contentY + height) return
        contentY = Math.max(0, Math.min(top - 12, contentHeight - height))
    }

    contentWidth: width
    contentHeight: column.implicitHeight + 12 + 28
    clip: true
    ScrollBar.vertical: CommonScrollBar { objectName: "accountScrollBar" }
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: column
        x: 16; y: 12
        width: page.width - 32
        spacing: 0

        // The profile card.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: profile.implicitHeight + 40
            radius: 16
            color: Theme.surfaceContainerLow
            ColumnLayout {
                id: profile
                x: 20; y: 20
                width: parent.width - 40
                spacing: 0
                // Avatar, name and status, and the actions beside them; on a narrow card the
                // actions go below so the name keeps its room.
                GridLayout {
                    id: profileRow
                    readonly property bool narrow: profile.width < 420
                    Layout.fillWidth: true
                    columns: narrow ? 2 : 3
                    columnSpacing: 14
                    rowSpacing: 12
                    Rectangle {
                        width: 48; height: 48; radius: 24
                        color: Theme.primaryContainer
                        Text { anchors.centerIn: parent; text: shell.avatarLetter(auth.username); font: Theme.titleLarge; color: Theme.onPrimaryContainer }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        spacing: 3
                        Text { objectName: "username"; Layout.fillWidth: true; maximumLineCount: 1; text: auth.username; font: Theme.titleLarge; color: Theme.onSurface; elide: Text.ElideRight }
                        Text {
                            objectName: "status"
                            Layout.fillWidth: true; wrapMode: Text.WordWrap
                            text: page.statusText; font: Theme.bodyMedium
                            color: page.phase === "authorized" && !auth.offline ? Theme.primary : Theme.tertiary
                        }
                    }
                    ColumnLayout {
                        id: profileActions
                        readonly property int align: profileRow.narrow ? Qt.AlignLeft : Qt.AlignRight
                        Layout.columnSpan: profileRow.narrow ? 2 : 1
                        Layout.alignment: profileActions.align | Qt.AlignTop
                        spacing: 0
                        ThemedButton {
                            objectName: "refresh"
                            Layout.alignment: profileActions.align
                            kind: "tonal"; text: qsTrId("refresh")
                            // A slow heartbeat shows as running; another press adds nothing.
                            loading: auth.refreshing
                            onClicked: if (!auth.refreshing) auth.refresh()
                        }
                        Item { visible: auth.referralCode !== ""; width: 1; height: 10 }
                        ThemedButton {
                            objectName: "referral"
                            Layout.alignment: profileActions.align
                            visible: auth.referralCode !== ""
                            kind: "outlined"; iconName: "copy"; text: auth.referralCode
                            onClicked: { shell.copyText(auth.referralCode); page.snack = qsTrId("copySuccess"); snackTimer.restart() }
                        }
                        Item { visible: auth.referralCode !== ""; width: 1; height: 4 }
                        Text {
                            visible: auth.referralCode !== ""
                            Layout.alignment: profileActions.align
                            Layout.maximumWidth: profileRow.narrow ? profile.width : 180
                            wrapMode: Text.WordWrap
                            horizontalAlignment: profileRow.narrow ? Text.AlignLeft : Text.AlignRight
                            text: qsTrId("referralRewardTenDays"); font: Theme.labelSmall; color: Theme.onSurfaceVariant
                        }
                    }
                }
                // A session the service no longer knows: the way back is a new sign-in.
                Item { visible: page.sessionEnded; width: 1; height: 16 }
                ThemedButton {
                    objectName: "signInAgain"
                    visible: page.sessionEnded
                    iconName: "logout"; text: qsTrId("signInAgain")
                    onClicked: auth.logout()
                }
                Item { width: 1; height: 22 }
                Text { text: qsTrId("expireTime"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant }
                Item { width: 1; height: 5 }
                Text { objectName: "expiry"; text: shell.expiryText(auth.expiresAt); font: Theme.titleMedium; color: Theme.onSurface }
            }
        }

        Item { width: 1; height: 18 }
        ListHeader { Layout.fillWidth: true; title: qsTrId("availablePlans") }

        // "OFFLINE_GRACE" marks an authorization resting on the stored confirmation, which the
        // status line already says; it is no failed operation. A failure (of an order above all)
        // shows above the plans, where the user clicked, and is scrolled into view.
        readonly property bool failed: auth.error !== "" && auth.error !== "OFFLINE_GRACE"
        Text {
            id: accountError
            objectName: "accountError"
            visible: column.failed
            Layout.fillWidth: true; Layout.bottomMargin: 12
            horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: column.failed ? qsTrId(shell.reasonKey(auth.error)) : ""
            color: Theme.error; font: Theme.bodyMedium
            onTextChanged: if (accountError.visible && accountError.text !== "") Qt.callLater(page.reveal, accountError)
            onVisibleChanged: if (visible) Qt.callLater(page.reveal, accountError)
        }
        PlanGrid {
            Layout.fillWidth: true
            plans: auth.plans
            busy: auth.busy
            selectable: page.selectable
            onChosen: plan => page.planChosen(plan)
        }

        Item { width: 1; height: 18 }
        ThemedButton {
            objectName: "contactSupport"
            kind: "outlined"; iconName: "supportAgent"; text: qsTrId("contactSupport")
            onClicked: supportDialog.openFor(auth.username)
        }
        Item { width: 1; height: 12 }
        Text {
            Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: qsTrId("contactAdminToActivate"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant
        }
        Item { width: 1; height: 12 }
        ThemedButton {
            objectName: "logout"
            Layout.alignment: Qt.AlignHCenter
            kind: "text"; iconName: "logout"; text: qsTrId("logout")
            onClicked: auth.logout()
        }
    }

    Rectangle {
        objectName: "snackBar"
        visible: page.snack !== "" && snackTimer.running
        parent: page
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 16 }
        // As wide as its text within the page (16 from each side); a longer text wraps.
        width: Math.min(snackText.implicitWidth, page.width - 64) + 32
        height: Math.max(44, snackText.height + 24); radius: 6
        color: Theme.inverseSurface
        Text {
            id: snackText
            objectName: "snackText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, page.width - 64)
            wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter
            text: page.snack; color: Theme.onInverseSurface; font: Theme.bodyMedium
        }
        Timer { id: snackTimer; interval: 4000 }
    }

    SupportDialog { id: supportDialog; parent: Overlay.overlay }
}
