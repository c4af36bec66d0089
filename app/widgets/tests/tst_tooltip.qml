import QtQuick
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 600
    height: 200

    Item {
        id: box
        width: 500
        height: 40
        TooltipText {
            id: label
            width: box.width
            text: "Hong Kong 07 relay through the long way round"
        }
    }

    TestCase {
        name: "TooltipOnCutText"
        when: windowShown

        function test_tooltip_only_when_the_text_is_cut() {
            box.width = 500
            verify(!label.cut, "the text fits")
            verify(!label.truncated)
            verify(!label.showTooltip(), "no tooltip for a text that fits")
            verify(!label.tooltipShown)

            // Narrowing the box is enough: the text is cut and the tooltip becomes available.
            box.width = 80
            verify(label.cut)
            verify(label.truncated, "the text on screen is cut as the measurer says")
            verify(label.showTooltip())
            verify(label.tooltipShown)

            box.width = 500
            verify(!label.cut)
            verify(!label.tooltipShown, "widening drops the tooltip")
        }

        function test_more_lines_make_room() {
            box.width = 120
            label.maxLines = 1
            verify(label.cut)
            label.maxLines = 10
            verify(!label.cut)
            label.maxLines = 1
        }
    }
}
