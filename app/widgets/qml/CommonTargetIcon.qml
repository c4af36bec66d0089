// The icon of a proxy group: nothing -> the placeholder glyph; an inline data URL -> the decoded
// picture (the placeholder when it does not decode); an address -> ImageCacheWidget.
import QtQuick
import Velora.Widgets

Item {
    id: icon
    property string source
    property real size: 24
    implicitWidth: size
    implicitHeight: size

    // A data URL whose bytes decode; one that does not is taken as an address.
    readonly property bool isData: source.indexOf("base64,") >= 0 && IconData.decodes(source)
    readonly property bool isSvg: source.endsWith(".svg")
    // What is drawn: the decoded picture, or the placeholder glyph.
    readonly property bool pictureShown: picture.visible
    readonly property bool placeholderShown: placeholder.visible

    Image {
        id: picture
        anchors.fill: parent
        visible: icon.isData && status === Image.Ready
        source: icon.isData ? IconData.source(icon.source) : ""
        sourceSize.width: icon.size * 2
        sourceSize.height: icon.size * 2
        fillMode: Image.PreserveAspectFit
        cache: true
        smooth: true
        mipmap: true
    }
    ImageCacheWidget {
        anchors.fill: parent
        visible: !icon.isData && icon.source.length > 0
        address: visible ? icon.source : ""
        size: icon.size
    }
    KitIcon {
        id: placeholder
        anchors.fill: parent
        visible: icon.source.length === 0 || (icon.isData && picture.status !== Image.Ready)
        name: "placeholder"
        size: icon.size
        color: Theme.onSurfaceVariant
    }
}
