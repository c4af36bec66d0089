import QtQuick
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 600
    height: 400

    property int version: 0
    FadeBox {
        id: fade
        width: 200
        height: 100
        key: root.version
        content: Component { Rectangle { implicitWidth: 50; implicitHeight: 20; color: "red" } }
    }
    FadeThroughBox {
        id: through
        y: 120
        width: 200
        height: 100
        key: root.version
        content: Component { Rectangle { implicitWidth: 50; implicitHeight: 20; color: "blue" } }
    }
    CommonScaffoldFabExtendedProvider {
        id: scaffold
        y: 240
        width: 300
        height: 60
        CommonFloatingActionButton { id: fab; label: "New profile" }
    }
    CommonFloatingActionButton { id: freeFab; y: 320; label: "New profile" }

    function entries(box) {
        let out = []
        for (let i = 0; i < box.children.length; ++i)
            if (box.children[i].serial !== undefined) out.push(box.children[i])
        return out
    }

    TestCase {
        name: "Motion"
        when: windowShown

        function test_fade_box_cross_fades_for_300_ms() {
            root.version++
            let now = entries(fade)
            compare(now.length, 2)
            TestClock.advance(150)
            verify(now[0].opacity > 0 && now[0].opacity < 1, "old one fading out")
            verify(now[1].opacity > 0 && now[1].opacity < 1, "new one fading in")
            TestClock.advance(150)
            now = entries(fade)
            compare(now.length, 1)
            compare(now[0].opacity, 1)
        }

        function test_fade_through_fades_out_first() {
            root.version++
            const now = entries(through)
            TestClock.advance(90)
            compare(now[1].opacity, 0, "the new one waits while the old one fades out")
            verify(now[0].opacity > 0 && now[0].opacity < 1)
            TestClock.advance(30)  // 120 ms: past 35 %
            compare(entries(through).length, 2)
            verify(now[1].opacity > 0)
            verify(now[1].scale > 0.92 && now[1].scale < 1)
            TestClock.advance(180)
            compare(entries(through).length, 1)
            compare(entries(through)[0].scale, 1)
        }

        function test_reduced_motion_switches_at_once() {
            Motion.disableAnimations = true
            root.version++
            compare(entries(fade).length, 1)
            compare(entries(fade)[0].opacity, 1)
            compare(entries(through).length, 1)
            Motion.disableAnimations = false
        }

        function test_floating_button_shrinks_and_grows_with_the_scroll_direction() {
            verify(freeFab.extended, "extended outside any scaffold")
            verify(fab.extended)
            const wide = fab.implicitWidth
            verify(wide > 56 + 40)
            scaffold.extended = false
            verify(!fab.extended)
            TestClock.advance(200)
            compare(fab.implicitWidth, 16 + 24 + 16, "shrunk to its icon")
            compare(fab.labelOpacity, 0.4)
            scaffold.extended = true
            TestClock.advance(100)
            verify(fab.labelOpacity > 0.4 && fab.labelOpacity < 1)
            TestClock.advance(100)
            compare(fab.implicitWidth, wide)
            compare(fab.labelOpacity, 1)
        }
    }
}
