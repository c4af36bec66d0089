// The page's floating button: an extended button that shrinks to its icon while the page is
// scrolled down (the nearest CommonScaffoldFabExtendedProvider says so; extended outside any) and
// grows back, its label size changing in 200 ms along ease-out-back and its opacity between 1
// and 0.4 in 200 ms.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

T.AbstractButton {
    id: fab
    property string iconName: "add"
    property string label
    property var pressAction: null
    readonly property bool extended: CommonScaffoldFabExtendedProvider.extended

    // The label part: its width follows `extended` through the size motion.
    readonly property real labelTarget: extended ? labelText.implicitWidth + 8 : 0
    property real _from: labelTarget
    property real _to: labelTarget
    readonly property MotionController sizeMotion: MotionController { duration: 200 }
    readonly property MotionController fadeMotion: MotionController { duration: 200 }
    readonly property real labelWidth: _from + (_to - _from) * Motion.curve(Motion.EaseOutBack, sizeMotion.value)
    readonly property real labelOpacity: 0.4 + 0.6 * fadeMotion.value

    onLabelTargetChanged: {
        _from = labelWidth
        _to = labelTarget
        sizeMotion.jumpTo(0)
        sizeMotion.forward()
    }
    onExtendedChanged: extended ? fadeMotion.forward() : fadeMotion.reverse()
    Component.onCompleted: {
        sizeMotion.jumpTo(1)
        fadeMotion.jumpTo(extended ? 1 : 0)
    }

    padding: 16
    implicitWidth: leftPadding + 24 + Math.max(0, labelWidth) + rightPadding
    implicitHeight: 56
    onClicked: if (typeof pressAction === "function") pressAction()

    background: SuperellipseRect {
        radius: 16
        color: Theme.primaryContainer
    }
    contentItem: Item {
        clip: true
        KitIcon {
            name: fab.iconName
            size: 24
            color: Theme.onPrimaryContainer
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: labelText
            x: 24 + 8
            anchors.verticalCenter: parent.verticalCenter
            visible: fab.extended
            opacity: fab.labelOpacity
            text: fab.label
            wrapMode: Text.NoWrap
            font: Theme.labelLarge
            color: Theme.onPrimaryContainer
        }
    }
}
