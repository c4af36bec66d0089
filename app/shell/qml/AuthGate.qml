// The sign-in gate: the start-up progress while the account is being restored, the sign-in form
// while signed out, the sync error when preparing the application failed, else the home page.
import QtQuick
import Velora.Widgets

Item {
    id: gate
    objectName: "gate"
    // The preparation of the authorized application reports its progress and failure here.
    property real progress: 0.08
    property string syncError: ""
    signal retry()

    readonly property string phase: auth.phase
    readonly property string screen: phase === "initializing" ? "progress"
                                    : phase === "signedOut" ? "signIn"
                                    : syncError !== "" ? "syncError" : "home"

    Loader {
        anchors.fill: parent
        sourceComponent: gate.screen === "progress" ? progressPage
                       : gate.screen === "signIn" ? signInPage
                       : gate.screen === "syncError" ? syncPage : homePage
    }
    Component { id: progressPage; CenteredProgress { progress: gate.progress } }
    Component { id: signInPage; SignInForm {} }
    Component { id: syncPage; SyncError { text: gate.syncError; onRetry: gate.retry() } }
    Component { id: homePage; HomePage {} }
}
