// A list under the application's scroll behaviour: a vertical list gets the kit's scrollbar on
// the desktop (`Geometry.BaseScroll`), always (`ShowBarScroll`) or never (`HiddenBarScroll`, for
// lists that draw their own); it can be dragged with the mouse as well as scrolled by wheel.
import QtQuick
import QtQuick.Templates as T
import Velora.Widgets

ListView {
    id: list
    property int scrollBehavior: Geometry.BaseScroll
    readonly property bool showsBar: Geometry.showsScrollBar(scrollBehavior, orientation === ListView.Vertical)
    clip: true
    interactive: true
    boundsBehavior: Flickable.StopAtBounds
    T.ScrollBar.vertical: CommonScrollBar { visible: list.showsBar && size < 1 }
}
