import QtQuick
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 1000
    height: 600

    ModalSideSheet {
        id: sheet
        parent: root
        title: "Settings"
    }
    SignalSpy { id: closedSpy; target: sheet; signalName: "closed" }

    TestCase {
        name: "SideSheetTimings"
        when: windowShown

        function test_opens_in_300_and_closes_in_200() {
            closedSpy.clear()
            compare(sheet.visible, false)
            compare(sheet.panel.width, 360, "at most 360 wide")
            sheet.open()
            verify(sheet.visible)
            TestClock.advance(150)
            verify(sheet.panel.x < root.width && sheet.panel.x > root.width - 360, "sliding in")
            TestClock.advance(149)
            verify(sheet.controller.value < 1)
            verify(sheet.controller.status !== MotionController.Completed)
            TestClock.advance(1)
            compare(sheet.controller.status, MotionController.Completed)
            compare(sheet.panel.x, root.width - 360)
            compare(sheet.barrier.color.a.toFixed(2), "0.54")

            sheet.close()
            TestClock.advance(199)
            verify(sheet.visible, "still closing after 199 ms")
            compare(closedSpy.count, 0)
            TestClock.advance(1)
            verify(!sheet.visible, "closed after 200 ms")
            compare(closedSpy.count, 1)
        }

        function test_a_tap_on_the_barrier_closes() {
            sheet.open()
            TestClock.advance(300)
            mouseClick(root, 100, 300)
            TestClock.advance(200)
            verify(!sheet.visible)
        }

        function test_narrow_window_limits_the_panel() {
            root.width = 300
            compare(sheet.panel.width, 300)
            root.width = 1000
        }
    }
}
