import QtQuick
import QtQuick.Templates as T
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 800
    height: 600

    // The route lives in a stand-in for the window's overlay, so the test controls its size.
    Item {
        id: stage
        anchors.fill: parent
    }
    Rectangle {
        id: button
        x: 770
        y: 100
        width: 30
        height: 30
    }
    Component {
        id: routeComponent
        PopupRoute {
            anchorProvider: function() {
                const p = button.mapToItem(stage, 0, 0)
                return Qt.rect(p.x, p.y, button.width, button.height)
            }
            menu: Component { Rectangle { implicitWidth: 200; implicitHeight: 150 } }
        }
    }
    SignalSpy { id: closedSpy; signalName: "closed" }

    TestCase {
        name: "PopupRoute"
        when: windowShown

        function open() {
            const route = createTemporaryObject(routeComponent, stage)
            closedSpy.target = route
            closedSpy.clear()
            return route
        }

        function test_menu_is_kept_inside_and_animates_in_over_250_ms() {
            const route = open()
            // Right edge 16 inside the window, not under the button's right edge; 8 above its top.
            compare(route.placed, Qt.rect(800 - 16 - 200, 92, 200, 150))
            TestClock.advance(249)
            verify(route.controller.value < 1)
            TestClock.advance(1)
            compare(route.values.opacity, 1)
            compare(route.values.scale, 1)
        }

        function test_menu_follows_its_button_after_the_next_frame() {
            const route = open()
            TestClock.advance(250)
            button.x = 300
            root.width = 700  // the window changes: the route checks its anchor once, later
            compare(route.placed.x, 700 - 16 - 200, "not before the check")
            wait(0)
            compare(route.placed.x, 330 - 200)
            root.width = 800
            button.x = 770
        }

        function test_tap_outside_dismisses_after_the_reverse_animation() {
            const route = open()
            TestClock.advance(250)
            mouseClick(root, 100, 500)
            compare(closedSpy.count, 0)
            TestClock.advance(250)
            compare(closedSpy.count, 1)
        }
    }
}
