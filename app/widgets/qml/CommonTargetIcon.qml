// The icon of a proxy group: nothing -> the placeholder glyph; an inline data URL -> the decoded
// picture (the placeholder when it does not decode); an address -> the picture at that address,
// with the placeholder until it has loaded.
import QtQuick
import Velora.Widgets

Item {
    id: icon
    property string source
    property real size: 24
    implicitWidth: size
    implicitHeight: size

    readonly property bool isData: source.indexOf("base64,") >= 0
    readonly property bool isSvg: source.endsWith(".svg")

    Image {
        id: picture
        anchors.fill: parent
        visible: status === Image.Ready
        source: icon.source.length > 0 ? icon.source : ""
        sourceSize.width: icon.size * 2
        sourceSize.height: icon.size * 2
        fillMode: Image.PreserveAspectFit
        asynchronous: !icon.isData
        cache: true
        smooth: true
        mipmap: true
    }
    KitIcon {
        anchors.fill: parent
        visible: picture.status !== Image.Ready
        name: "placeholder"
        size: icon.size
        color: Theme.onSurfaceVariant
    }
}
