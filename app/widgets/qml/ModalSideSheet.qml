// A panel that slides in from the right edge over a dimmed page: at most 360 wide, full height,
// opening in 300 ms and closing in 200 ms.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

Item {
    id: sheet
    property string title
    property real maxWidth: 360
    default property alias content: body.data
    readonly property bool opened: controller.status === MotionController.Forward
                                   || controller.status === MotionController.Completed
    readonly property MotionController controller: MotionController {
        duration: Motion.sideSheetForward
        reverseDuration: Motion.sideSheetReverse
    }
    readonly property real slide: Motion.curve(Motion.StandardDecelerate, controller.value)
    readonly property alias panel: panel
    readonly property alias barrier: barrier
    signal closed()

    parent: T.Overlay.overlay
    anchors.fill: parent
    visible: controller.status !== MotionController.Dismissed
    z: 900

    function open() { controller.forward() }
    function close() { controller.reverse() }

    Connections {
        target: sheet.controller
        function onDismissed() { sheet.closed() }
    }

    Rectangle {
        id: barrier
        anchors.fill: parent
        color: Theme.alpha("black", 0.54 * Motion.curve(Motion.Ease, sheet.controller.value))
        MouseArea {
            anchors.fill: parent
            onClicked: sheet.close()
        }
    }
    SheetProvider {
        id: panel
        type: SheetProvider.SideSheet
        width: Math.min(sheet.maxWidth, sheet.width)
        height: sheet.height
        x: sheet.width - width * sheet.slide
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.title

        AdaptiveSheetScaffold {
            anchors.fill: parent
            title: sheet.title
            onCloseRequested: sheet.close()
            Item {
                id: body
                anchors.fill: parent
            }
        }
    }
}
