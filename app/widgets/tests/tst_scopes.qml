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
}
