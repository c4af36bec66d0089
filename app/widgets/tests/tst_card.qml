import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 800
    height: 300

    Row {
        spacing: 10
        CommonCard {
            id: handing
            width: 200
            height: 80
            arrowKeyHandOver: true
            pressAction: function() { root.presses++ }
            contentItem: Row {
                CommonIconButton { id: inner; iconName: "more" }
            }
        }
        CommonCard {
            id: keeping
            width: 200
            height: 80
            pressAction: function() {}
        }
        CommonCard {
            id: next
            width: 200
            height: 80
            pressAction: function() {}
        }
        CommonCard {
            id: passive
            width: 100
            height: 80
        }
    }
    property int presses: 0

    TestCase {
        name: "CardHandOver"
        when: windowShown

        function test_right_moves_to_the_next_control() {
            handing.forceActiveFocus()
            verify(handing.activeFocus)
            keyClick(Qt.Key_Right)
            verify(inner.activeFocus, "focus goes to the next control in traversal order")
        }

        function test_right_inside_an_icon_button_stays() {
            inner.forceActiveFocus()
            keyClick(Qt.Key_Right)
            verify(inner.activeFocus, "the icon button keeps the arrow")
        }

        function test_without_hand_over_right_is_not_handled() {
            keeping.forceActiveFocus()
            keyClick(Qt.Key_Right)
            verify(keeping.activeFocus)
        }

        function test_card_without_action_takes_no_focus_and_keeps_its_colours() {
            verify(!passive.activeFocusOnTab)
            passive.forceActiveFocus()
            verify(!passive.visualFocus)
            compare(passive.colors.background, Theme.surfaceContainerLow)
            compare(passive.colors.border, Theme.surfaceContainerHighest)
            compare(passive.colors.borderWidth, 1)
        }

        function test_hovering_a_selected_plain_card_changes_its_border() {
            keeping.selected = true
            compare(keeping.colors.border, Theme.primary)
            mouseMove(keeping, 50, 40)
            tryCompare(keeping, "hovered", true)
            compare(keeping.colors.border, Theme.alpha(Theme.primary, 0.8))
            mouseMove(root, 790, 290)
            tryCompare(keeping, "hovered", false)
            compare(keeping.colors.border, Theme.primary)
            keeping.selected = false
        }

        function test_press_runs_the_action() {
            const before = root.presses
            mouseClick(handing, 150, 40)
            compare(root.presses, before + 1)
        }
    }
}
