// The dialogs of a plan's payment, driven by the payment flow: the manual one (the provider's QR
// code, then "I have paid") and the automatic one (checking the order until it is paid).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velora.Widgets

Item {
    id: dialogs
    anchors.fill: parent
    readonly property string stage: payment.stage
    // What is to be paid: the order's own amount when it says one, else the plan's price.
    readonly property string amountText: shell.priceText(
        payment.order.payableCents !== undefined ? payment.order.payableCents : (payment.plan.priceCents || 0))

    onStageChanged: {
        if (stage === "manual") manual.open(); else manual.close();
        if (stage === "automatic") automatic.open(); else automatic.close();
    }

    component Detail: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        spacing: 16
        Text { text: parent.label; font: Theme.bodyMedium; color: Theme.onSurfaceVariant }
        TextEdit {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            readOnly: true; selectByMouse: true
            text: parent.value; font.weight: 600; font.pixelSize: 14; color: Theme.onSurface
        }
    }

    Connections {
        target: payment
        function onQrSaved(ok) {
            notices.show(qsTrId(ok ? "paymentQrSaved" : "paymentQrSaveFailed"), ok ? "success" : "error")
        }
    }

    CommonDialog {
        id: manual
        objectName: "manualPayment"
        parent: Overlay.overlay
        title: qsTrId("alipayScanTitle")
        // Escape is the Cancel button.
        closePolicy: Popup.CloseOnEscape
        onClosed: if (payment.stage === "manual") payment.answerManual(false)
        content: Component {
            ColumnLayout {
                width: Math.min(380, parent ? parent.width : 380)
                spacing: 0
                // What is paid comes first, so that a short window shows it without scrolling.
                Detail { label: qsTrId("paymentAccountLabel"); value: auth.username }
                Detail {
                    objectName: "manualAmount"
                    label: shell.planTitle(payment.plan.durationDays || 0, payment.plan.name || "")
                    value: dialogs.amountText
                }
                Detail { label: qsTrId("paymentOrderLabel"); value: payment.order.orderNo || "" }
                Item { width: 1; height: 14 }
                Rectangle {
                    visible: payment.qrImage !== ""
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.min(280, parent.width)
                    Layout.preferredHeight: Layout.preferredWidth
                    radius: 14
                    color: "white"
                    clip: true
                    // The picture keeps inside the rounded corners (a square is not clipped round).
                    Image {
                        objectName: "paymentQr"
                        anchors.fill: parent
                        anchors.margins: Math.ceil(parent.radius * (1 - Math.SQRT1_2))
                        fillMode: Image.PreserveAspectFit
                        smooth: false
                        source: manual.opened ? payment.qrImage : ""
                    }
                }
                // An order whose picture is unusable and that gives no payment address leaves
                // nothing to scan: the failure is said instead.
                Text {
                    objectName: "paymentQrMissing"
                    visible: payment.qrImage === ""
                    Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                    text: qsTrId("paymentLaunchFailed"); font: Theme.bodyMedium; color: Theme.error
                }
                Item { visible: payment.qrImage !== ""; width: 1; height: 12 }
                ThemedButton {
                    objectName: "saveQr"
                    visible: payment.qrImage !== ""
                    Layout.fillWidth: true
                    Layout.preferredHeight: 48
                    kind: "tonal"
                    text: qsTrId("savePaymentQr")
                    enabled: !payment.savingQr
                    onClicked: payment.saveQr()
                }
                Item { width: 1; height: 16 }
                Text {
                    Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                    text: qsTrId("alipayScanTip"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant
                }
            }
        }
        ThemedButton { kind: "text"; text: qsTrId("cancel"); onClicked: payment.answerManual(false) }
        ThemedButton { objectName: "paidButton"; text: qsTrId("paymentPaidButton"); onClicked: payment.answerManual(true) }
    }

    CommonDialog {
        id: automatic
        objectName: "automaticPayment"
        parent: Overlay.overlay
        title: qsTrId("alipayScanTitle")
        // Escape closes it as its Cancel button does.
        closePolicy: Popup.CloseOnEscape
        onOpened: payment.automaticShown()
        onClosed: if (payment.stage === "automatic") payment.dismissAutomatic()
        content: Component {
            ColumnLayout {
                spacing: 12
                Image {
                    // The order's own QR: its picture, or drawn of the text it brings.
                    objectName: "automaticQr"
                    visible: payment.qrImage !== ""
                    source: payment.qrImage
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 220; Layout.preferredHeight: 220
                    fillMode: Image.PreserveAspectFit
                }
                CommonCircleLoading { Layout.alignment: Qt.AlignHCenter; size: 40 }
                // The page did not open: said here (the snack bar lies under the dialog), with a
                // way to open it again.
                Text {
                    objectName: "paymentLaunchFailedText"
                    visible: payment.launchFailed
                    Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                    text: qsTrId("paymentLaunchFailed"); font: Theme.bodyMedium; color: Theme.error
                }
                Text {
                    objectName: "openPaymentPage"
                    visible: payment.launchFailed && payment.canOpenPage
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTrId("openPaymentPage"); color: Theme.primary
                    font.family: Theme.labelLarge.family; font.pixelSize: Theme.labelLarge.pixelSize
                    font.weight: Theme.labelLarge.weight; font.underline: true
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: payment.openPaymentAgain()
                    }
                }
                Text {
                    Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                    text: qsTrId("contactAdminToActivate"); font: Theme.bodyMedium; color: Theme.onSurfaceVariant
                }
                Text {
                    objectName: "automaticAmount"
                    Layout.alignment: Qt.AlignHCenter
                    text: shell.planTitle(payment.plan.durationDays || 0, payment.plan.name || "") + " " + dialogs.amountText
                    font: Theme.titleMedium; color: Theme.onSurface
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTrId("paymentOrderLabel") + " " + (payment.order.orderNo || "")
                    font: Theme.bodySmall; color: Theme.onSurfaceVariant
                }
            }
        }
        ThemedButton { objectName: "closeAutomatic"; kind: "text"; text: qsTrId("cancel"); onClicked: payment.dismissAutomatic() }
    }
}
