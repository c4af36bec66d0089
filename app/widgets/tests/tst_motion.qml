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

    property bool showBar: true
    property bool expanded: false
    AnimatedVisibility {
        id: visibility
        x: 300
        shown: root.showBar
        motion: "sidebar"
        content: Component { Rectangle { implicitWidth: 120; implicitHeight: 40 } }
    }
    CommonExpandIcon { id: arrow; x: 300; y: 60; expanded: root.expanded }
    Component {
        id: enterComponent
        Item {
            property alias scaleBox: scaleBox
            property alias slideBox: slideBox
            property alias item: item
            FadeScaleEnterBox { id: scaleBox; Rectangle { width: 10; height: 10 } }
            FadeSlideEnterBox { id: slideBox; delay: 100; distance: 20; Rectangle { width: 10; height: 10 } }
            EnterItem { id: item; delay: 60; Rectangle { width: 10; height: 10 } }
        }
    }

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

        function test_visibility_takes_300_ms_each_way_and_then_drops_its_child() {
            compare(visibility.implicitWidth, 120)
            root.showBar = false
            TestClock.advance(150)
            verify(visibility.implicitWidth > 0 && visibility.implicitWidth < 120)
            verify(!visibility.enabled, "no pointer or focus while hiding")
            TestClock.advance(150)
            compare(visibility.implicitWidth, 0)
            verify(!visibility.included, "the child is dropped once hidden")
            root.showBar = true
            verify(visibility.included)
            TestClock.advance(300)
            compare(visibility.implicitWidth, 120)
        }

        function test_expand_arrow_turns_half_a_turn_in_200_ms() {
            compare(arrow.rotation, 0)
            root.expanded = true
            TestClock.advance(100)
            verify(arrow.rotation > 0 && arrow.rotation < 180)
            TestClock.advance(100)
            compare(arrow.rotation, 180)
            root.expanded = false
            TestClock.advance(200)
            compare(arrow.rotation, 0)
        }

        function test_entrances_play_once_after_their_delay() {
            const boxes = createTemporaryObject(enterComponent, root)
            compare(boxes.scaleBox.motion.opacity, 0)
            compare(boxes.scaleBox.motion.scale, 0.7)
            TestClock.advance(99)
            compare(boxes.slideBox.motion.opacity, 0, "the slide box waits for its delay")
            compare(boxes.slideBox.motion.dx, -20)
            TestClock.advance(301)
            compare(boxes.scaleBox.motion.opacity, 1)
            compare(boxes.scaleBox.motion.scale, 1)
            compare(boxes.slideBox.motion.opacity, 1)
            compare(boxes.slideBox.motion.dx, 0)
            compare(boxes.item.motion.dy, 0)
        }

        function test_entrances_show_their_end_at_once_without_animations() {
            Motion.disableAnimations = true
            const boxes = createTemporaryObject(enterComponent, root)
            compare(boxes.scaleBox.motion.opacity, 1)
            compare(boxes.scaleBox.motion.scale, 1)
            compare(boxes.slideBox.motion.dx, 0)
            compare(boxes.item.motion.opacity, 1)
            compare(boxes.item.motion.dy, 0)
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
