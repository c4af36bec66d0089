// One page of a lazy list of pages (the home shell's page strip): the page is made when it comes
// into view and, while `keep` is set, stays alive (with its state) after it leaves the view;
// without `keep` it is released when it leaves. The page is made directly in `host` (the page's
// own focus scope), so no focus scope of this item's stands between them.
import QtQuick

Item {
    id: scope
    property Component sourceComponent: null
    property Item host: parent
    property bool inView: false
    property bool keep: false
    readonly property Item item: holder.item
    readonly property bool alive: inView || (keep && holder.item !== null)

    visible: false
    QtObject {
        id: holder
        property Item item: null
    }

    function sync() {
        if (alive && !holder.item && sourceComponent && host) {
            const made = sourceComponent.createObject(host, { width: host.width, height: host.height });
            if (!made) return;
            made.width = Qt.binding(() => host.width);
            made.height = Qt.binding(() => host.height);
            holder.item = made;
        } else if (!alive && holder.item) {
            holder.item.destroy();
            holder.item = null;
        }
    }
    onAliveChanged: sync()
    onSourceComponentChanged: sync()
    Component.onCompleted: sync()
    Component.onDestruction: if (holder.item) holder.item.destroy()
}
