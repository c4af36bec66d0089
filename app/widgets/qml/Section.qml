// A section of a settings list: its header and its rows. With `positions` set (the default) each
// row learns its place in the section, so the section reads as one card with curved outer
// corners; without, rows are plain and separated by dividers. No rows: nothing, not even the
// header.
import QtQuick
import Velora.Widgets

Column {
    id: section
    property string title
    property bool isFirst: false
    property bool positions: true
    property list<Component> rows

    visible: rows.length > 0
    width: parent ? parent.width : implicitWidth

    ListHeader {
        width: section.width
        visible: section.rows.length > 0 && section.title.length > 0
        title: section.title
        topPadding: section.isFirst ? 8 : 24
    }
    Repeater {
        model: section.rows.length
        delegate: ItemPositionProvider {
            required property int index
            width: section.width
            height: loader.height
            position: section.positions ? Geometry.positionInSection(index, section.rows.length)
                                        : Geometry.None
            Loader {
                id: loader
                width: parent.width
                sourceComponent: section.rows[index]
            }
        }
    }
}
