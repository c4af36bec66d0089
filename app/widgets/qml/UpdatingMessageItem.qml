// One running update: its label and message.
import QtQuick
import Velora.Widgets

DecorationListItem {
    property string label
    property string message
    title: label
    subtitle: message
    titleLines: 1
    subtitleLines: 2
    minVerticalInset: 12
}
