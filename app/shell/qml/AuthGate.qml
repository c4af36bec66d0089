// The sign-in gate: the start-up progress while the account is being restored, the sign-in form
// while signed out, the sync error when preparing the application failed, else the home page.
import QtQuick
import Velora.Widgets

FocusScope {
    id: authGate
    objectName: "gate"
    // The preparation of the authorized application reports its progress and failure here.
    readonly property var preparation: typeof gate !== "undefined" ? gate : null
    property real progress: preparation ? preparation.progress : 0.08
    property string syncError: preparation ? preparation.syncError : ""
    property bool preparing: preparation ? preparation.preparing : false
    signal retry()
    onRetry: if (preparation) preparation.retry()

    readonly property string phase: auth.phase
    readonly property string screen: phase === "initializing" || (phase === "authorized" && preparing) ? "progress"
                                    : phase === "signedOut" ? "signIn"
                                    : syncError !== "" ? "syncError" : "home"

    // The home page outlives a new preparation of the same session (an account that became
    // authorized on the account page, a confirmed restart): the user stays where they were. It
    // goes with the sign-out.
    property bool keepHome: false
    onScreenChanged: {
        if (screen === "home") keepHome = true;
        else if (screen === "signIn") keepHome = false;
    }
    Loader {
        anchors.fill: parent
        focus: authGate.screen !== "home"
        active: authGate.screen !== "home"
        sourceComponent: authGate.screen === "progress" ? progressPage
                       : authGate.screen === "signIn" ? signInPage : syncPage
    }
    Loader {
        objectName: "homeLoader"
        anchors.fill: parent
        focus: authGate.screen === "home"
        active: authGate.screen === "home" || authGate.keepHome
        visible: authGate.screen === "home"
        sourceComponent: homePage
    }
    Component { id: progressPage; CenteredProgress { progress: authGate.progress } }
    Component { id: signInPage; SignInForm {} }
    Component { id: syncPage; SyncError { text: authGate.syncError; onRetry: authGate.retry() } }
    Component { id: homePage; HomePage {} }
}
