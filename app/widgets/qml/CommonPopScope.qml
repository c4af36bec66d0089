// Guards leaving a page by the back action (the Back key, or the mouse's back button). Entries of
// the page's local history (an open search, for example) are closed first, newest first, one per
// back action, without asking anyone. With no entry left the back action is held and the back
// handler is asked: a function given this scope that answers whether the page may be left, at
// once or later (a boolean or a promise of one). When it answers true and the scope still exists,
// `popped` is emitted: the owner leaves the page.
import QtQuick

FocusScope {
    id: scope
    property var backHandler: null
    // Newest last; each entry is an object with a `close()` function.
    property var localHistory: []
    property bool _alive: true
    signal popped()

    function addLocalHistoryEntry(entry) { localHistory = localHistory.concat([entry]) }
    function removeLocalHistoryEntry(entry) { localHistory = localHistory.filter(e => e !== entry) }

    // One back action; answers true when it was taken (an entry closed or the handler asked).
    function back() {
        if (localHistory.length > 0) {
            const entry = localHistory[localHistory.length - 1];
            localHistory = localHistory.slice(0, -1);
            if (entry && typeof entry.close === "function") entry.close();
            return true;
        }
        if (typeof backHandler !== "function") return false;
        Promise.resolve(backHandler(scope)).then(allowed => {
            let alive = false;
            try { alive = scope._alive === true } catch (e) { alive = false }
            if (allowed === true && alive) scope.popped();
        });
        return true;
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Back) event.accepted = back();
        else event.accepted = false;
    }
    TapHandler {
        acceptedButtons: Qt.BackButton
        onTapped: scope.back()
    }
    Component.onDestruction: _alive = false
}
