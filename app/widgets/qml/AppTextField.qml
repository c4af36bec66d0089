// A text field outlined by the theme's input border; its label floats into a notch in the top
// edge while the field has focus or text.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

T.TextField {
    id: field
    property string label
    readonly property bool floating: activeFocus || text.length > 0
    readonly property MotionController labelMotion: MotionController { duration: (Motion.disableAnimations ? 0 : 167) }
    readonly property real floatProgress: Motion.curve(Motion.Legacy, labelMotion.value)

    onFloatingChanged: floating ? labelMotion.forward() : labelMotion.reverse()
    Component.onCompleted: if (floating) labelMotion.jumpTo(1)

    implicitWidth: 280
    implicitHeight: 56
    leftPadding: 16
    rightPadding: 16
    topPadding: 16
    bottomPadding: 16
    verticalAlignment: TextInput.AlignVCenter
    color: Theme.onSurface
    selectionColor: Theme.alpha(Theme.primary, 0.4)
    selectedTextColor: Theme.onSurface
    font: Theme.bodyLarge

    Text {
        id: labelText
        text: field.label
        font: Theme.bodyLarge
        color: field.activeFocus ? Theme.primary : Theme.onSurfaceVariant
        transformOrigin: Item.Left
        scale: 1 - 0.25 * field.floatProgress
        x: 16
        y: (field.height - height) / 2 * (1 - field.floatProgress) + (-height / 2) * field.floatProgress
    }

    background: InputBorder {
        color: field.activeFocus ? Theme.primary : Theme.outline
        borderWidth: field.activeFocus ? 2 : 1
        radius: 16
        gapInset: 4
        gapStart: field.label.length > 0 ? 16 - (field.activeFocus ? 2 : 1) / 2 : -1
        gapExtent: labelText.implicitWidth * 0.75
        gapPercentage: field.floatProgress
        rightToLeft: field.effectiveHorizontalAlignment === TextInput.AlignRight
    }
}
