// The home shell: a 192-wide sidebar beside the page area on wide windows, a bottom navigation
// bar below it on narrow ones (600 wide or less); each slides in and out when the layout changes.
// Pages that are kept alive keep their state while another page shows; the dashboard is made
// again each time it comes back. In the narrow layout a page change slides the pages (300 ms,
// ease-out) when the user's setting asks for it, else the page changes at once. Each page is its
// own focus scope: arrow keys leave it for the navigation at its edges, and a page that is not
// shown takes no keyboard focus. The home page is never left by the back action: back runs the
// window's close handling.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

// A focus scope of its own, so arrow keys at a page's edge continue to the navigation.
CommonPopScope {
    id: home
    objectName: "home"
    backHandler: function() {
        shell.close();
        return false;
    }
    readonly property bool mobile: width <= 600
    property string currentPage: "dashboard"
    readonly property var items: [
        { label: "dashboard", icon: "dashboard", keep: false },
        { label: "proxies", icon: "verifiedUser", keep: true },
        { label: "account", icon: "article", keep: true }
    ]
    readonly property int currentIndex: Math.max(0, items.findIndex(i => i.label === currentPage))
    // The width that the sidebar takes (0 once it is hidden).
    readonly property real sideWidth: width - pageArea.width
    readonly property bool animatePages: mobile && shell.animatePages && !Motion.disableAnimations

    function toPage(label) { currentPage = label }

    visible: width > 0 && height > 0

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.surfaceContainerLowest }
            GradientStop { position: 1; color: Theme.background }
        }
    }

    AnimatedVisibility {
        id: sideBox
        objectName: "sidebarBox"
        motion: "sidebar"
        shown: !home.mobile
        height: parent.height
        // Whole pixels, so the side width settles at exactly 192 or 0.
        width: Math.round(implicitWidth)
        content: Component {
            Sidebar {
                objectName: "sidebar"
                implicitWidth: 192
                implicitHeight: home.height
                items: home.items
                currentIndex: home.currentIndex
                onSelected: index => home.toPage(home.items[index].label)
            }
        }
    }

    // The page area and the bottom bar form one traversal group: an arrow key with nothing more
    // in its direction inside a page moves on to the control after (or before) the page.
    FocusScope {
        id: shellScope
        objectName: "shellScope"
        anchors { left: sideBox.right; right: parent.right; top: parent.top; bottom: parent.bottom }
        focus: true

    Item {
        id: pageArea
        objectName: "pageArea"
        clip: true
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: parent.height - bottomBox.height

        // The pages side by side; the strip moves to the current one.
        Item {
            id: strip
            objectName: "pageStrip"
            width: pageArea.width
            height: pageArea.height
            // The index shown, animated on a page change only (a resize moves nothing).
            property real position: home.currentIndex
            x: -position * pageArea.width
            Behavior on position {
                enabled: home.animatePages
                NumberAnimation { id: slide; duration: 300; easing.type: Easing.OutCubic }
            }

            Repeater {
                model: home.items
                delegate: PageFocusScope {
                    id: page
                    required property var modelData
                    required property int index
                    readonly property bool current: home.currentPage === modelData.label
                    objectName: modelData.label + "Page"
                    x: index * pageArea.width
                    width: pageArea.width
                    height: pageArea.height
                    visible: current || slide.running
                    enabled: current
                    // The page itself sits directly in the page's focus scope: made when it is
                    // first shown, kept while hidden when the item says so, else released when
                    // it leaves.
                    readonly property Item content: keeper.item
                    KeepScope {
                        id: keeper
                        host: page
                        inView: page.current
                        keep: page.modelData.keep
                        sourceComponent: Qt.createComponent(page.modelData.label === "dashboard" ? "DashboardView.qml"
                                         : page.modelData.label === "proxies" ? "ProxiesPage.qml" : "AccountView.qml")
                    }
                }
            }
        }
    }

    AnimatedVisibility {
        id: bottomBox
        motion: "bottomNavigation"
        shown: home.mobile
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: implicitHeight
        content: bottomBarC
    }
    }

    Component {
        id: bottomBarC
        Rectangle {
            id: bottomBar
            objectName: "bottomBar"
            implicitWidth: home.width
            implicitHeight: 80
            color: Theme.surfaceContainer
            RowLayout {
                id: destinations
                anchors.fill: parent
                spacing: 0
                Repeater {
                    model: home.items
                    delegate: Item {
                        id: destination
                        required property var modelData
                        required property int index
                        readonly property bool selected: index === home.currentIndex
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        // Reachable with Tab; the arrows move along the bar and Enter or Space
                        // chooses, leaving the focus where it is.
                        activeFocusOnTab: true
                        Keys.onReturnPressed: home.toPage(modelData.label)
                        Keys.onSpacePressed: home.toPage(modelData.label)
                        Keys.onLeftPressed: if (index > 0) destinations.children[index - 1].forceActiveFocus()
                        Keys.onRightPressed: if (index < home.items.length - 1) destinations.children[index + 1].forceActiveFocus()
                        Rectangle {
                            // The keyboard's focus ring.
                            anchors { fill: parent; margins: 4 }
                            radius: 12
                            color: "transparent"
                            border.width: 2
                            border.color: Theme.primary
                            visible: destination.activeFocus
                        }
                        Accessible.role: Accessible.Button
                        Accessible.name: shell.pageTitle(modelData.label)
                        Accessible.checked: selected
                        Column {
                            anchors.centerIn: parent
                            spacing: 4
                            Rectangle {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: 64; height: 32; radius: 16
                                color: selected ? Theme.secondaryContainer : "transparent"
                                ShellIcon {
                                    objectName: "destinationIcon"
                                    anchors.centerIn: parent
                                    name: modelData.icon; size: 24
                                    color: selected ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
                                }
                            }
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: Math.min(implicitWidth, bottomBar.width / home.items.length - 8)
                                text: shell.pageTitle(modelData.label)
                                elide: Text.ElideRight; maximumLineCount: 1
                                font: Theme.labelMedium
                                color: selected ? Theme.onSurface : Theme.onSurfaceVariant
                            }
                        }
                        MouseArea { anchors.fill: parent; onClicked: home.toPage(modelData.label) }
                    }
                }
            }
        }
    }
}
