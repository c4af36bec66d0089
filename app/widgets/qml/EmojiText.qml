// Text whose emoji sequences (flags above all) are drawn with the emoji font and the rest in the
// given style.
import QtQuick
import Velora.Widgets

Text {
    id: t
    property string source
    property int maxLines: 0
    readonly property var runs: Measure.emojiRuns(source)

    function escaped(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    textFormat: Text.RichText
    color: Theme.onSurface
    font: Theme.bodyMedium
    maximumLineCount: maxLines > 0 ? maxLines : 10000
    elide: maxLines > 0 ? Text.ElideRight : Text.ElideNone
    clip: maxLines > 0
    text: runs.map(r => r.emoji
                   ? "<span style=\"font-family:'" + Theme.emojiFontFamily + "'\">" + escaped(r.text) + "</span>"
                   : escaped(r.text)).join("")
}
