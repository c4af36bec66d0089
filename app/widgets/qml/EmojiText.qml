// Text that may hold emoji sequences (flags above all): drawn as plain text in the given style, the
// emoji pictures coming from the system's emoji font through font fallback. Plain text keeps the
// maximum line count and the ellipsis, which rich text would ignore.
import QtQuick
import Velora.Widgets

Text {
    id: t
    property string source
    property int maxLines: 0

    textFormat: Text.PlainText
    color: Theme.onSurface
    font: Theme.bodyMedium
    text: source
    maximumLineCount: maxLines > 0 ? maxLines : 10000
    wrapMode: maxLines === 1 ? Text.NoWrap : Text.Wrap
    elide: maxLines > 0 ? Text.ElideRight : Text.ElideNone
}
