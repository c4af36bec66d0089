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
    ModalSideSheet {
        id: bottomSheet
        parent: root
        title: "Settings"
        asBottomSheet: true
        Flickable { id: bottomBody; anchors.fill: parent; contentHeight: 200 }
    }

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

        // The bottom sheet rises to the height its content needs (with its 58 of chrome), at
        // most 9/16 of the window, and is at most 640 wide, centred.
        function test_bottom_sheet_rises_to_its_content_height() {
            compare(bottomSheet.panel.type, SheetProvider.BottomSheet)
            bottomSheet.open()
            TestClock.advance(150)
            verify(bottomSheet.panel.y > root.height - 258 && bottomSheet.panel.y < root.height, "rising")
            TestClock.advance(150)
            compare(bottomSheet.panel.height, 258)
            compare(bottomSheet.panel.y, root.height - 258)
            compare(bottomSheet.panel.width, 640)
            compare(bottomSheet.panel.x, (1000 - 640) / 2)
            bottomBody.contentHeight = 2000
            compare(bottomSheet.panel.height, 600 * 9 / 16)
            compare(bottomSheet.panel.y, root.height - 600 * 9 / 16)
            root.width = 400
            compare(bottomSheet.panel.width, 400)
            compare(bottomSheet.panel.x, 0)
            root.width = 1000
            bottomBody.contentHeight = 200
            bottomSheet.close()
            TestClock.advance(200)
            verify(!bottomSheet.visible)
        }

        function test_narrow_window_limits_the_panel() {
            root.width = 300
            compare(sheet.panel.width, 300)
            root.width = 1000
        }
    }
}
