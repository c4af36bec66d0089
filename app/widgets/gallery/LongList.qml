// A list of 1,000 rows of the kit, for the first-frame benchmark.
import QtQuick
import Velora.Widgets

CommonListView {
    id: list
    model: 1000
    reuseItems: true
    delegate: ItemPositionProvider {
        required property int index
        width: list.width
        height: row.height
        position: Geometry.positionInSection(index % 8, 8)
        DecorationListItem {
            id: row
            width: parent.width
            title: "Node " + (index + 1) + " · relay " + ((index * 7) % 13)
            subtitle: "shadowsocks · " + (40 + (index * 37) % 400) + " ms"
            pressAction: function() {}
        }
    }
}
