import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 800
    height: 600

    // A shell scope holding a control before the page, the page, and navigation after it.
    FocusScope {
        id: shell
        width: 800
        height: 400
        Column {
            Button { id: before; text: "before" }
            PageFocusScope {
                id: page
                width: 300
                height: 150
                Column {
                    Button { id: first; text: "first" }
                    Button { id: middle; text: "middle" }
                    Button { id: last; text: "last" }
                }
            }
            Row {
                Button { id: nav1; text: "nav 1" }
                Button { id: nav2; text: "nav 2" }
            }
        }
    }

    // A page directly under the window's root scope.
    PageFocusScope {
        id: rootPage
        y: 420
        width: 300
        height: 60
        Button { id: lonely; text: "lonely" }
    }
    Button { id: afterRootPage; y: 500; text: "after" }

    TestCase {
        name: "PageFocus"
        when: windowShown

        function test_arrows_move_by_geometry_inside_the_page() {
            first.forceActiveFocus()
            keyClick(Qt.Key_Down)
            verify(middle.activeFocus, "Down moves to the control below")
            keyClick(Qt.Key_Up)
            verify(first.activeFocus, "Up moves back")
        }

        function test_down_at_the_last_control_leaves_the_page() {
            last.forceActiveFocus()
            keyClick(Qt.Key_Down)
            verify(nav1.activeFocus, "focus goes on to the control after the page")
            verify(!first.activeFocus, "not back to the top of the page")
        }

        function test_up_at_the_first_control_goes_to_the_control_before() {
            first.forceActiveFocus()
            keyClick(Qt.Key_Up)
            verify(before.activeFocus)
        }

        function test_right_with_nothing_there_continues_in_order() {
            middle.forceActiveFocus()
            keyClick(Qt.Key_Right)
            // Right from the middle has nothing beside it in the page: the next control of the
            // shell in traversal order after the page.
            verify(nav1.activeFocus, "Right leaves the page to the next control")
        }

        function test_page_under_the_root_scope_keeps_focus() {
            lonely.forceActiveFocus()
            keyClick(Qt.Key_Down)
            verify(lonely.activeFocus, "nothing moves at the root scope")
            keyClick(Qt.Key_Left)
            verify(lonely.activeFocus)
        }
    }
}
