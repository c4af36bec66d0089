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

    // The border moves between its resting and focused looks with the focus.
    readonly property MotionController focusMotion: MotionController { duration: (Motion.disableAnimations ? 0 : 167) }
    readonly property var border: focusMotion.status === MotionController.Reverse
        ? Geometry.inputBorder(Theme.primary, 2, 16, 4, Theme.outline, 1, 16, 4, 1 - focusMotion.value)
        : Geometry.inputBorder(Theme.outline, 1, 16, 4, Theme.primary, 2, 16, 4, focusMotion.value)

    onFloatingChanged: floating ? labelMotion.forward() : labelMotion.reverse()
    onActiveFocusChanged: activeFocus ? focusMotion.forward() : focusMotion.reverse()
    Component.onCompleted: {
        if (floating)
            labelMotion.jumpTo(1)
        if (activeFocus)
            focusMotion.jumpTo(1)
    }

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
        color: field.border.color
        borderWidth: field.border.width
        radius: field.border.radius
        gapInset: field.border.gapInset
        gapStart: field.label.length > 0 ? 16 - field.border.width / 2 : -1
        gapExtent: labelText.implicitWidth * 0.75
        gapPercentage: field.floatProgress
        rightToLeft: field.effectiveHorizontalAlignment === TextInput.AlignRight
    }
}
