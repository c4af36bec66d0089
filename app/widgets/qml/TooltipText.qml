// Text cut with an ellipsis after `maxLines`; only when it really is cut, a long press shows the
// full text in a tooltip.
import QtQuick
import QtQuick.Controls.Basic
import Velora.Widgets

Text {
    id: t
    property int maxLines: 1
    // Asked of the measurer at every layout; answers are cached per text, style and width.
    readonly property bool cut: width > 0 && Measure.textScale > 0
                                && Measure.computeTextIsOverflow(text, font, maxLines, width)
    readonly property bool tooltipShown: tip.item !== null && tip.item.visible

    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    maximumLineCount: maxLines
    elide: Text.ElideRight
    color: Theme.onSurface
    font: Theme.bodyMedium

    // Opens the tooltip when the text is cut; answers whether it opened.
    function showTooltip() {
        if (!cut || !tip.item)
            return false
        tip.item.open()
        return true
    }

    TapHandler {
        enabled: t.cut
        onLongPressed: t.showTooltip()
    }

    Loader {
        id: tip
        active: t.cut
        sourceComponent: ToolTip {
            text: t.text
            timeout: 3000
        }
    }
}
