import QtQuick
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 400
    height: 400

    BottomInsetScope {
        id: outer
        value: 72
        Item {
            id: plain
            readonly property real inset: BottomInsetScope.value
            BottomInsetScope {
                id: inner
                value: 10
                Item { id: deep; readonly property real inset: BottomInsetScope.value }
            }
        }
    }
    Item { id: outside; readonly property real inset: BottomInsetScope.value
           readonly property bool active: PageActivityScope.active
           readonly property bool extended: CommonScaffoldFabExtendedProvider.extended }

    ItemPositionProvider {
        id: provider
        width: 300
        height: 60
        position: Geometry.End
        DecorationListItem { id: row; width: 300; title: "Row" }
    }

    TestCase {
        name: "Scopes"
        when: windowShown

        function test_nearest_scope_wins_and_defaults_apply_outside() {
            compare(plain.inset, 72)
            compare(deep.inset, 10)
            compare(outside.inset, 0)
            compare(outside.active, true)
            compare(outside.extended, true)
            outer.value = 80
            compare(plain.inset, 80)
            compare(deep.inset, 10)
        }

        function test_moving_an_item_finds_its_new_scope() {
            deep.parent = plain
            compare(deep.inset, 72)
            deep.parent = root
            compare(deep.inset, 0)
            deep.parent = inner
            compare(deep.inset, 10)
        }

        function test_row_follows_its_position() {
            compare(row.position, Geometry.End)
            verify(!row.hasDivider)
            compare(row.shape.bottomLeft, 24)
            compare(row.shape.topLeft, 0)
            provider.position = Geometry.Middle
            verify(row.hasDivider)
            compare(row.shape.bottomLeft, 0)
            provider.position = Geometry.StartAndEnd
            compare(row.shape.topLeft, 24)
            compare(row.shape.bottomLeft, 24)
        }
    }

    Component {
        id: popScopeC
        CommonPopScope {
            width: 200; height: 200
            focus: true
            property int asked: 0
            property int leaves: 0
            property var answer: false
            backHandler: function(scope) { asked += 1; return answer }
            onPopped: leaves += 1
        }
    }
    Component { id: pageC; Item { objectName: "made" } }
    Item { id: pageHost; width: 100; height: 50 }
    Component {
        id: keepC
        KeepScope { host: pageHost; sourceComponent: pageC }
    }

    TestCase {
        name: "PopAndKeepScopes"
        when: windowShown

        // An open entry of the local history takes the back action; the handler is asked only
        // once none is left, and its answer decides whether the page is left.
        function test_back_closes_local_entries_first() {
            const s = createTemporaryObject(popScopeC, root)
            s.forceActiveFocus()
            let closed = []
            s.addLocalHistoryEntry({ close: () => closed.push("search") })
            s.addLocalHistoryEntry({ close: () => closed.push("filter") })
            keyClick(Qt.Key_Back)
            compare(closed, ["filter"])
            keyClick(Qt.Key_Back)
            compare(closed, ["filter", "search"])
            compare(s.asked, 0)
            keyClick(Qt.Key_Back)
            compare(s.asked, 1)
            wait(0)
            compare(s.leaves, 0, "a handler that answers false keeps the page")
            s.answer = true
            keyClick(Qt.Key_Back)
            tryCompare(s, "leaves", 1)
        }

        function test_removed_entry_is_not_closed() {
            const s = createTemporaryObject(popScopeC, root)
            let closed = 0
            const entry = { close: () => closed++ }
            s.addLocalHistoryEntry(entry)
            s.removeLocalHistoryEntry(entry)
            s.back()
            compare(closed, 0)
            compare(s.asked, 1)
        }

        // A handler that answers true later, after the page is gone, does nothing.
        function test_late_answer_after_removal_does_nothing() {
            const s = createTemporaryObject(popScopeC, root)
            let resolve = null
            let popped = 0
            s.popped.connect(() => popped++)
            s.backHandler = () => new Promise(r => { resolve = r })
            verify(s.back())
            s.destroy()
            wait(0)
            resolve(true)
            wait(10)
            compare(popped, 0)
        }

        function test_keep_scope_keeps_or_releases_its_page() {
            const kept = createTemporaryObject(keepC, root, { keep: true })
            compare(kept.item, null, "nothing is made before the page is in view")
            kept.inView = true
            verify(kept.item !== null)
            compare(kept.item.parent, pageHost)
            compare(kept.item.width, 100)
            const first = kept.item
            kept.inView = false
            compare(kept.item, first, "a kept page stays alive out of view")
            const plain = createTemporaryObject(keepC, root, { keep: false, inView: true })
            verify(plain.item !== null)
            plain.inView = false
            compare(plain.item, null, "a page that is not kept is released")
            plain.inView = true
            verify(plain.item !== null, "and made again when it comes back")
        }
    }
}
