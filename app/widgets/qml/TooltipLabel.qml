// A label of at most `maxLines` lines that offers its full text when cut.
import QtQuick
import Velora.Widgets

TooltipText {
    property string label
    text: label
    maxLines: 2
}
