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

        // The bottom sheet rises to the height its content needs (with its 64 of chrome), at
        // most 9/16 of the window, and is at most 640 wide, centred.
        function test_bottom_sheet_rises_to_its_content_height() {
            compare(bottomSheet.panel.type, SheetProvider.BottomSheet)
            bottomSheet.open()
            TestClock.advance(150)
            verify(bottomSheet.panel.y > root.height - 264 && bottomSheet.panel.y < root.height, "rising")
            TestClock.advance(150)
            compare(bottomSheet.panel.height, 264)
            compare(bottomSheet.panel.y, root.height - 264)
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

        function iconButton(item, icon) {
            if (item.iconButton && item.iconName === icon) return item
            for (let i = 0; i < item.children.length; ++i) {
                const r = iconButton(item.children[i], icon)
                if (r) return r
            }
            return null
        }

        // A bottom sheet's header: the drag handle, the bar and a gap of 6 above the content. The
        // sheet's own actions are tonal icon buttons on a bottom sheet and standard ones on a side
        // sheet; with actions the close button leads. The dimmed page is announced as the control
        // that dismisses the sheet.
        function test_sheet_chrome() {
            let pressed = 0
            const actions = [{ icon: "sync", tooltip: "Update", onPressed: function() { ++pressed } }]
            bottomSheet.actions = actions
            sheet.actions = actions
            const bottomAction = iconButton(bottomSheet.panel, "sync")
            const sideAction = iconButton(sheet.panel, "sync")
            const bottomClose = iconButton(bottomSheet.panel, "close")
            verify(bottomAction.tonal, "tonal on a bottom sheet")
            compare(bottomAction.background.color, Theme.secondaryContainer)
            verify(!sideAction.tonal, "standard on a side sheet")
            verify(!bottomClose.tonal)
            compare(bottomAction.tooltip, "Update")
            compare(bottomClose.x, 4)
            verify(bottomAction.mapToItem(bottomClose.parent, 0, 0).x > bottomClose.parent.width / 2)
            bottomSheet.open()
            TestClock.advance(300)
            const bar = bottomClose.parent
            compare(bar.mapToItem(bottomSheet.panel, 0, 0).y, 10)
            compare(bar.height, 48)
            compare(bottomBody.mapToItem(bottomSheet.panel, 0, 0).y, 64)
            waitForItemPolished(bottomAction.parent)
            compare(bottomAction.mapToItem(bottomSheet.panel, 0, 0).x, 640 - 4 - 40)
            mouseClick(bottomAction)
            compare(pressed, 1)
            compare(bottomSheet.barrier.Accessible.name, "Dismiss")
            compare(bottomSheet.barrier.Accessible.role, Accessible.Button)
            bottomSheet.close()
            TestClock.advance(200)
            verify(!bottomSheet.visible)
            compare(sheet.barrier.Accessible.name, "Dismiss")
            bottomSheet.actions = []
            sheet.actions = []
            compare(bottomClose.x, bottomClose.parent.width - bottomClose.width - 4)
        }

        // A resized window lays the page out anew; the blurred copy behind the open sheet is
        // taken again, not the old one stretched.
        function test_a_resize_copies_the_page_again() {
            sheet.open()
            TestClock.advance(300)
            tryVerify(() => !sheet.copyPending, 2000)
            root.width = 800
            verify(sheet.copyPending, "a new copy is due after a new width")
            tryVerify(() => !sheet.copyPending, 2000)
            root.height = 500
            verify(sheet.copyPending, "and after a new height")
            tryVerify(() => !sheet.copyPending, 2000)
            sheet.close()
            TestClock.advance(200)
            verify(!sheet.visible)
            root.width = 1000
            root.height = 600
            verify(!sheet.copyWanted, "a closed sheet copies nothing")
        }

        function test_narrow_window_limits_the_panel() {
            root.width = 300
            compare(sheet.panel.width, 300)
            root.width = 1000
        }
    }
}
