// A web icon through the icon file cache: the placeholder glyph until the file is there, then the
// picture (SVG or raster). A failed download keeps the placeholder.
import QtQuick
import Velora.Widgets

Item {
    id: widget
    property string address
    property real size: 24
    implicitWidth: size
    implicitHeight: size

    IconFetch { id: fetch; address: widget.address }

    Image {
        id: picture
        anchors.fill: parent
        visible: status === Image.Ready
        source: fetch.file
        sourceSize.width: widget.size * 2
        sourceSize.height: widget.size * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
    KitIcon {
        anchors.fill: parent
        visible: picture.status !== Image.Ready
        name: "placeholder"
        size: widget.size
        color: Theme.onSurfaceVariant
    }
}
