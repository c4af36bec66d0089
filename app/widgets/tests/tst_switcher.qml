import QtQuick
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 400
    height: 400

    NullStatusSwitcher {
        id: switcher
        anchors.fill: parent
        label: "No proxies"
        illustration: 2
        content: Component { Rectangle { objectName: "content"; color: "red" } }
    }

    // Content that its owner keeps: moved in and out, never made anew.
    NullStatusSwitcher {
        id: holder
        width: 200; height: 200
        label: "None"
        contentItem: held
    }
    Rectangle { id: held; objectName: "held"; color: "blue"; property int made: 0; Component.onCompleted: made++ }

    TestCase {
        name: "NullStatusSwitcherWithHeldContent"
        when: windowShown

        function test_theHeldContentMovesAndSurvives() {
            Motion.disableAnimations = false
            compare(held.parent.key, "content")
            compare(held.visible, true)
            holder.isEmpty = true
            TestClock.advance(400)
            compare(held.visible, false, "hidden while the empty state shows")
            compare(held.parent, holder)
            holder.isEmpty = false
            TestClock.advance(100)
            compare(held.parent.key, "content")
            verify(held.parent.opacity > 0 && held.parent.opacity < 1)
            TestClock.advance(300)
            compare(held.parent.opacity, 1)
            compare(held.width, 200)
            // A quick switch back and forth ends with the content alone, still the same one.
            holder.isEmpty = true
            TestClock.advance(50)
            holder.isEmpty = false
            TestClock.advance(400)
            compare(held.parent.key, "content")
            compare(held.visible, true)
            compare(held.made, 1)
            let shown = 0
            for (let i = 0; i < holder.children.length; ++i) if (holder.children[i].key !== undefined) ++shown
            compare(shown, 1)
        }
    }

    TestCase {
        name: "NullStatusSwitcher"
        when: windowShown

        function entries() {
            let out = []
            for (let i = 0; i < switcher.children.length; ++i) {
                const c = switcher.children[i]
                if (c.key !== undefined) out.push(c)
            }
            return out
        }

        function test_quick_switch_back_ends_with_the_content_alone() {
            Motion.disableAnimations = false
            switcher.isEmpty = false
            TestClock.advance(400)
            compare(entries().length, 1)
            switcher.isEmpty = true
            TestClock.advance(100)
            switcher.isEmpty = false
            TestClock.advance(40)
            verify(entries().length > 1, "the leaving ones are still on screen during the switch")
            TestClock.advance(300)
            const left = entries()
            compare(left.length, 1)
            compare(left[0].key, "content")
            compare(left[0].opacity, 1)
            compare(left[0].scale, 1)
        }

        function test_reduced_motion_switches_at_once() {
            Motion.disableAnimations = true
            switcher.isEmpty = true
            const now = entries()
            compare(now.length, 1)
            compare(now[0].key, "empty")
            compare(now[0].opacity, 1)
            switcher.isEmpty = false
            compare(entries().length, 1)
            Motion.disableAnimations = false
        }
    }
}
