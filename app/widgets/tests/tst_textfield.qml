import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 400
    height: 200

    AppTextField { id: field; label: "Email" }
    Button { id: other; y: 100; text: "other" }

    TestCase {
        name: "InputBorder"
        when: windowShown

        function test_notch_opens_with_the_floating_label_and_the_border_follows_focus() {
            other.forceActiveFocus()
            TestClock.advance(200)
            const border = field.background
            compare(border.gapPercentage, 0)
            compare(border.notch().width, 0, "the label rests inside: the outline is closed")
            compare(border.borderWidth, 1)

            field.forceActiveFocus()
            TestClock.advance(80)
            verify(border.borderWidth > 1 && border.borderWidth < 2, "the side moves with the focus")
            compare(border.gapInset, 4)
            TestClock.advance(100)
            compare(border.gapPercentage, 1)
            compare(border.borderWidth, 2)
            const notch = border.notch()
            // The label's width (scaled to 0.75) plus 4 on each side, starting 4 before it.
            fuzzyCompare(notch.width, border.gapExtent + 8, 0.001)
            fuzzyCompare(notch.x, border.borderWidth / 2 + border.gapStart - 4, 0.001)

            // Text keeps the label floating after focus leaves.
            field.text = "someone"
            other.forceActiveFocus()
            TestClock.advance(200)
            compare(border.gapPercentage, 1)
            compare(border.borderWidth, 1)
            field.text = ""
            TestClock.advance(200)
            compare(border.gapPercentage, 0)
        }
    }
}
