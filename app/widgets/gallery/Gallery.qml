// The kit's gallery: every control of Velora.Widgets in the application's theme. Two columns on
// a desktop-sized window, one on a narrow one.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import QtQuick.Templates as T
import QtQuick.Controls.Basic
import Velora.Widgets

ApplicationWindow {
    id: window
    property string page: "kit"
    property string openOnStart: ""
    readonly property bool narrow: width < 760

    visible: true
    title: "Velora kit"
    color: Theme.surface

    Loader {
        anchors.fill: parent
        sourceComponent: window.page === "list" ? listPage
                         : window.page === "blank" ? blankPage : kitPage
    }

    // The benchmarks' reference: the same window with nothing of the kit in it.
    Component { id: blankPage; Rectangle { color: "#141218" } }

    Component { id: listPage; LongList {} }

    component Panel: Rectangle {
        id: panel
        property string heading
        default property alias body: inner.data
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        implicitHeight: inner.implicitHeight + 56
        radius: 20
        color: Theme.surfaceContainerLowest
        border.color: Theme.outlineVariant
        border.width: 1
        Text {
            x: 20; y: 14
            text: panel.heading
            font: Theme.titleMedium
            color: Theme.primary
        }
        ColumnLayout {
            id: inner
            x: 20; y: 44
            width: panel.width - 40
            spacing: 12
        }
    }

    Component {
        id: kitPage
        Flickable {
            id: flick
            contentWidth: width
            contentHeight: grid.implicitHeight + 48
            clip: true
            T.ScrollBar.vertical: CommonScrollBar {}

            GridLayout {
                id: grid
                x: 24; y: 24
                width: flick.width - 48
                columns: window.narrow ? 1 : 2
                columnSpacing: 20
                rowSpacing: 20

                Panel {
                    heading: "Cards and chips"
                    Flow {
                        Layout.fillWidth: true
                        spacing: 10
                        Repeater {
                            model: [
                                { t: CommonCard.Plain, s: false, l: "Plain" },
                                { t: CommonCard.Plain, s: true, l: "Plain, selected" },
                                { t: CommonCard.Filled, s: false, l: "Filled" },
                                { t: CommonCard.Filled, s: true, l: "Filled, selected" }
                            ]
                            delegate: CommonCard {
                                required property var modelData
                                type: modelData.t
                                selected: modelData.s
                                pressAction: function() {}
                                padding: 14
                                contentItem: Text { text: modelData.l; font: Theme.bodyMedium; color: parent.foreground }
                            }
                        }
                        CommonCard {
                            padding: 14
                            contentItem: Text { text: "No action"; font: Theme.bodyMedium; color: parent.foreground }
                        }
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 10
                        CommonCard {
                            id: proxyCard
                            width: 220
                            type: CommonCard.Plain
                            selected: true
                            arrowKeyHandOver: true
                            enterAnimation: true
                            pressAction: function() {}
                            padding: 12
                            contentItem: RowLayout {
                                spacing: 8
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    EmojiText { source: "🇯🇵 Tokyo 03"; font: Theme.bodyMedium; color: proxyCard.foreground }
                                    Text { text: "vless · 84 ms"; font: Theme.bodySmall; color: Theme.alpha(proxyCard.foreground, 0.8) }
                                }
                                SelectIcon {}
                            }
                        }
                        SettingInfoCard { label: "Shield"; iconName: "shield"; selected: true; pressAction: function() {} }
                        SettingTextCard { text: "Tight"; pressAction: function() {} }
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        CommonChip { label: "streaming" }
                        CommonChip { label: "a chip whose label is far too long to fit"; width: 160 }
                        MetaChip { label: "UDP" }
                        MetaChip { label: "TLS 1.3" }
                    }
                }

                Panel {
                    heading: "Lists"
                    Section {
                        Layout.fillWidth: true
                        title: "Network"
                        isFirst: true
                        rows: [
                            Component { DecorationListItem { title: "System proxy"; subtitle: "Route this computer's traffic"; trailing: Component { Switch { checked: true } } } },
                            Component { DecorationListItem { title: "TUN mode"; subtitle: "Capture every application, including those that ignore the system proxy settings"; subtitleLines: 1 } },
                            Component { DecorationListItem { title: "Allow LAN" } }
                        ]
                    }
                    Section {
                        Layout.fillWidth: true
                        title: "Updates"
                        rows: [
                            Component { UpdatingMessageItem { label: "Provider main"; message: "Fetching the subscription" } }
                        ]
                    }
                }

                Panel {
                    heading: "Text"
                    Row {
                        spacing: 12
                        Layout.fillWidth: true
                        Rectangle {
                            width: 150; height: 28; radius: 6; color: Theme.surfaceContainerHigh
                            TooltipText { anchors.fill: parent; anchors.margins: 6; text: "Fits well" }
                        }
                        Rectangle {
                            width: 150; height: 28; radius: 6; color: Theme.surfaceContainerHigh
                            TooltipText { anchors.fill: parent; anchors.margins: 6; text: "A name that is far too long for its box" }
                        }
                    }
                    EmojiText { source: "🇩🇪 Frankfurt · 🇸🇬 Singapore · 🇺🇸 Seattle 02"; font: Theme.bodyLarge }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 12
                        AppTextField { label: "Email" }
                        AppTextField { label: "Password"; text: "secret"; echoMode: TextInput.Password }
                    }
                }

                Panel {
                    heading: "Motion"
                    RowLayout {
                        spacing: 16
                        FadeScaleEnterBox { Rectangle { width: 48; height: 48; radius: 12; color: Theme.primaryContainer } }
                        FadeSlideEnterBox { delay: 120; distance: 24; Rectangle { width: 48; height: 48; radius: 12; color: Theme.tertiaryContainer } }
                        CommonExpandIcon { id: expand; color: Theme.onSurface; expanded: toggle.checked }
                        CommonCircleLoading { size: 40 }
                        Switch { id: toggle; text: "Show"; checked: true }
                    }
                    RowLayout {
                        spacing: 16
                        property int turn: 0
                        id: switchRow
                        Button { text: "Switch"; onClicked: switchRow.turn++ }
                        FadeBox {
                            key: switchRow.turn
                            Layout.preferredWidth: 90
                            Layout.preferredHeight: 40
                            content: Component { Text { text: "Fade " + switchRow.turn; color: Theme.onSurface; font: Theme.bodyLarge } }
                        }
                        FadeThroughBox {
                            key: switchRow.turn
                            Layout.preferredWidth: 110
                            Layout.preferredHeight: 40
                            content: Component { Text { text: "Through " + switchRow.turn; color: Theme.tertiary; font: Theme.bodyLarge } }
                        }
                        CommonScaffoldFabExtendedProvider {
                            extended: toggle.checked
                            implicitWidth: galleryFab.implicitWidth
                            implicitHeight: galleryFab.implicitHeight
                            CommonFloatingActionButton { id: galleryFab; label: "New profile"; pressAction: function() {} }
                        }
                    }
                    AnimatedVisibility {
                        Layout.fillWidth: true
                        shown: toggle.checked
                        motion: "bottomNavigation"
                        content: Component {
                            Rectangle {
                                implicitWidth: 320; implicitHeight: 44; radius: 12
                                color: Theme.secondaryContainer
                                Text { anchors.centerIn: parent; text: "Shown and hidden"; color: Theme.onSecondaryContainer; font: Theme.labelLarge }
                            }
                        }
                    }
                }

                Panel {
                    heading: "Empty states"
                    GridLayout {
                        Layout.fillWidth: true
                        columns: window.narrow ? 3 : 6
                        columnSpacing: 6
                        rowSpacing: 6
                        Repeater {
                            model: 12
                            delegate: EmptyIllustration {
                                required property int index
                                illustration: index
                                implicitWidth: 72
                                implicitHeight: 72
                            }
                        }
                    }
                    NullStatusSwitcher {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 260
                        isEmpty: toggle.checked
                        label: "No proxies"
                        illustration: 2
                        content: Component { Rectangle { color: Theme.surfaceContainer } }
                    }
                }

                Panel {
                    heading: "Popups and sheets"
                    RowLayout {
                        spacing: 12
                        CommonPopupBox {
                            id: popupBox
                            Component.onCompleted: if (window.openOnStart === "popup") Qt.callLater(() => popupBox.open())
                            button: Component {
                                CommonIconButton { iconName: "more"; tooltip: "More"; onClicked: popupBox.open() }
                            }
                            menu: Component {
                                Rectangle {
                                    implicitWidth: 200
                                    implicitHeight: menuColumn.implicitHeight + 16
                                    radius: 16
                                    color: Theme.surfaceContainerHigh
                                    Column {
                                        id: menuColumn
                                        x: 8; y: 8
                                        width: parent.width - 16
                                        Repeater {
                                            model: ["Sort by delay", "Sort by name", "Test delays"]
                                            delegate: Text {
                                                required property string modelData
                                                width: parent.width
                                                height: 40
                                                leftPadding: 12
                                                verticalAlignment: Text.AlignVCenter
                                                text: modelData
                                                font: Theme.bodyMedium
                                                color: Theme.onSurface
                                            }
                                        }
                                    }
                                }
                            }
                        }
                        Button { text: "Open side sheet"; onClicked: sideSheet.open() }
                        CommonTargetIcon { source: "" }
                    }
                }
            }
        }
    }

    ModalSideSheet {
        id: sideSheet
        title: "Settings"
        Column {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
            SettingTextCard { text: "Loose"; pressAction: function() {} }
            SettingTextCard { text: "Standard"; selected: true; pressAction: function() {} }
            SettingTextCard { text: "Tight"; pressAction: function() {} }
        }
    }

    Component.onCompleted: {
        if (openOnStart === "sheet")
            sideSheet.open()
    }
}
