// A card that is a button with a selected state. Plain cards are outlined, filled cards are not;
// without a `pressAction` the card does not react and shows its content in the disabled colour.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

T.AbstractButton {
    id: card

    enum Type { Plain, Filled }
    property int type: CommonCard.Plain
    property bool selected: false
    property var pressAction: null
    property real radius: 16
    // {topLeft, topRight, bottomRight, bottomLeft}; replaces the radius when set.
    property var shape: null
    property bool enterAnimation: false
    property bool arrowKeyHandOver: false

    readonly property bool interactive: typeof pressAction === "function"
    readonly property var colors: Theme.cardColors(type === CommonCard.Filled ? 1 : 0, selected,
                                                   interactive && hovered, interactive && visualFocus,
                                                   interactive && down)
    readonly property color foreground: interactive ? colors.foreground
                                                    : Theme.alpha(Theme.onSurface, 0.38)
    readonly property color iconColor: colors.icon

    hoverEnabled: interactive
    focusPolicy: interactive ? Qt.StrongFocus : Qt.NoFocus
    activeFocusOnTab: interactive
    padding: 0
    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight, implicitContentHeight + topPadding + bottomPadding)
    Accessible.role: Accessible.Button

    onClicked: if (interactive) card.pressAction()

    Keys.onRightPressed: (event) => {
        if (!arrowKeyHandOver || event.isAutoRepeat) {
            event.accepted = false
            return
        }
        event.accepted = FocusTraversal.handOver(card.Window.activeFocusItem, card)
    }

    readonly property EnterMotion enter: EnterMotion { kind: "scale"; skip: !card.enterAnimation }
    opacity: enter.opacity
    scale: enter.scale

    // The keyboard's focus ring around the card.
    FocusRing { shown: card.interactive && card.visualFocus; radius: card.radius + gap }

    background: Item {
        SuperellipseRect {
            anchors.fill: parent
            color: card.colors.background
            borderColor: card.colors.border
            borderWidth: card.colors.borderWidth
            radius: card.radius
            topLeftRadius: card.shape ? card.shape.topLeft : -1
            topRightRadius: card.shape ? card.shape.topRight : -1
            bottomRightRadius: card.shape ? card.shape.bottomRight : -1
            bottomLeftRadius: card.shape ? card.shape.bottomLeft : -1
        }
        // Press, hover and focus overlays drawn from the foreground colour; absent at rest, so a
        // resting card costs one painted surface.
        SuperellipseRect {
            readonly property real level: card.down || card.visualFocus ? 0.1 : (card.hovered ? 0.08 : 0)
            anchors.fill: parent
            visible: card.interactive && level > 0
            color: Theme.alpha(card.colors.foreground, level)
            radius: card.radius
            topLeftRadius: card.shape ? card.shape.topLeft : -1
            topRightRadius: card.shape ? card.shape.topRight : -1
            bottomRightRadius: card.shape ? card.shape.bottomRight : -1
            bottomLeftRadius: card.shape ? card.shape.bottomLeft : -1
        }
    }
}
