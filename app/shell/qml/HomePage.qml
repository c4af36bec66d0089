// The home shell: a 192-wide sidebar beside the page area on wide windows, a bottom navigation
// bar below it on narrow ones (600 wide or less). Pages that are kept alive keep their state while
// another page shows; the dashboard is made again each time it comes back.
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

Item {
    id: home
    objectName: "home"
    readonly property bool mobile: width <= 600
    property string currentPage: "dashboard"
    readonly property var items: [
        { label: "dashboard", icon: "flash", keep: false },
        { label: "proxies", icon: "shield", keep: true },
        { label: "account", icon: "settings", keep: true }
    ]
    readonly property int currentIndex: Math.max(0, items.findIndex(i => i.label === currentPage))
    // The width that the sidebar takes (0 once it is hidden).
    readonly property real sideWidth: width - pageArea.width

    function toPage(label) { currentPage = label }

    visible: width > 0 && height > 0

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.surfaceContainerLowest }
            GradientStop { position: 1; color: Theme.background }
        }
    }

    Sidebar {
        id: sidebar
        visible: !home.mobile
        width: 192
        height: parent.height
        items: home.items
        currentIndex: home.currentIndex
        onSelected: index => home.toPage(home.items[index].label)
    }

    Item {
        id: pageArea
        clip: true
        anchors { left: sidebar.visible ? sidebar.right : parent.left; right: parent.right; top: parent.top }
        height: parent.height - (bottomBar.visible ? bottomBar.height : 0)

        Repeater {
            model: home.items
            delegate: Loader {
                id: page
                required property var modelData
                readonly property bool current: home.currentPage === modelData.label
                anchors.fill: parent
                visible: current
                active: current || (modelData.keep && status === Loader.Ready)
                enabled: current
                source: modelData.label === "dashboard" ? "DashboardView.qml"
                      : modelData.label === "proxies" ? "ProxiesPage.qml" : "AccountView.qml"
            }
        }
    }

    Rectangle {
        id: bottomBar
        visible: home.mobile
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 80
        color: Theme.surfaceContainer
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: home.items
                delegate: Item {
                    required property var modelData
                    required property int index
                    readonly property bool selected: index === home.currentIndex
                    Layout.fillWidth: true
                    Layout.fillHeight: true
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
                            KitIcon {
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
