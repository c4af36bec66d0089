// The proxies page's settings: the layout kind, the sort order, the spacing, the card size and,
// in the list layout only, the icon style. Each choice is stored at once with only its own field
// changed; the card of the stored value is shown selected.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

Flickable {
    id: sheet
    objectName: "proxiesSetting"
    readonly property var style: proxies.style
    // The sections are made once; the icon style section shows only in the list layout, and each
    // card follows its own field.
    readonly property bool listType: style.type === "list"
    readonly property var sections: [
        { field: "type", title: qsTrId("style"), info: true, options: [
            { value: "tab", label: qsTrId("tab"), icon: "carousel" },
            { value: "list", label: qsTrId("list"), icon: "list" }] },
        { field: "sortType", title: qsTrId("sort"), info: true, options: [
            { value: "none", label: qsTrId("defaultText"), icon: "sort" },
            { value: "delay", label: qsTrId("delay"), icon: "ping" },
            { value: "name", label: qsTrId("name"), icon: "sortAlpha" }] },
        { field: "layout", title: qsTrId("layout"), info: false, options: [
            { value: "loose", label: qsTrId("loose") },
            { value: "standard", label: qsTrId("standard") },
            { value: "tight", label: qsTrId("tight") }] },
        { field: "cardType", title: qsTrId("size"), info: false, options: [
            { value: "expand", label: qsTrId("expand") },
            { value: "shrink", label: qsTrId("shrink") },
            { value: "min", label: qsTrId("min") }] },
        { field: "iconStyle", title: qsTrId("iconStyle"), info: false, options: [
            { value: "none", label: qsTrId("none") },
            { value: "standard", label: qsTrId("standard") },
            { value: "icon", label: qsTrId("onlyIcon") }] }
    ]

    contentHeight: column.implicitHeight + 32
    clip: true
    T.ScrollBar.vertical: CommonScrollBar { objectName: "settingsScrollBar" }
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        width: sheet.width
        Repeater {
            model: sheet.sections
            delegate: Column {
                id: section
                required property var modelData
                required property int index
                objectName: "settingSection:" + modelData.field
                visible: modelData.field !== "iconStyle" || sheet.listType
                width: column.width
                ListHeader {
                    width: parent.width
                    title: section.modelData.title
                    topPadding: section.index === 0 ? 8 : 24
                }
                // The row of cards scrolls sideways inside a clip that reaches a little above and
                // below the cards, so the keyboard's ring around one is drawn whole; the section
                // keeps the cards' own height.
                Item {
                    width: parent.width
                    height: options.implicitHeight
                    Flickable {
                        id: row
                        readonly property real ringRoom: 4
                        y: -ringRoom
                        width: parent.width
                        height: parent.height + 2 * ringRoom
                        contentWidth: options.implicitWidth + 32
                        flickableDirection: Flickable.HorizontalFlick
                        boundsBehavior: Flickable.StopAtBounds
                        clip: true
                        Row {
                            id: options
                            x: 16
                            y: row.ringRoom
                            spacing: 16
                            // Info cards carry an icon beside the label; text cards only the label.
                            Repeater {
                                model: section.modelData.info ? section.modelData.options : []
                                delegate: SettingInfoCard {
                                    id: infoCard
                                    required property var modelData
                                    readonly property string field: section.modelData.field
                                    objectName: "option:" + field + "." + modelData.value
                                    label: modelData.label
                                    iconName: modelData.icon
                                    selected: sheet.style[field] === modelData.value
                                    pressAction: function() { proxies.setStyleField(infoCard.field, infoCard.modelData.value) }
                                }
                            }
                            Repeater {
                                model: section.modelData.info ? [] : section.modelData.options
                                delegate: SettingTextCard {
                                    id: textCard
                                    required property var modelData
                                    readonly property string field: section.modelData.field
                                    objectName: "option:" + field + "." + modelData.value
                                    text: modelData.label
                                    selected: sheet.style[field] === modelData.value
                                    pressAction: function() { proxies.setStyleField(textCard.field, textCard.modelData.value) }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
