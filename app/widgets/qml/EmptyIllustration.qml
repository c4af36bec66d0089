// One of the twelve empty-state pictures over its Material shape in the shape's colour role.
import QtQuick
import Velora.Widgets

Item {
    id: ill
    property int illustration: 0
    implicitWidth: 160
    implicitHeight: 160

    MaterialShapeItem {
        anchors.fill: parent
        anchors.margins: 8
        shape: Geometry.illustrationShape(ill.illustration)
        color: Theme[Geometry.illustrationShapeRole(ill.illustration)]
    }
    IllustrationImage {
        anchors.fill: parent
        anchors.margins: Math.min(ill.width, ill.height) * 0.2
        source: ":/qt/qml/Velora/Widgets/" + Geometry.illustrationAsset(ill.illustration)
    }
}
