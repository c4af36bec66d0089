// The dashboard: the speed card (36 % of the height within 280..360), 30 from the sides and 36
// from the top; the announcement 54 below the card's height; the start button above both, 30
// from the right and 34 from the bottom.
import QtQuick
import QtQuick.Controls
import Velora.Widgets

Item {
    id: view
    objectName: "dashboard"
    readonly property real cardHeight: shell.speedCardHeight(height)
    readonly property var announcement: auth.announcement

    readonly property alias speedCard: speed
    readonly property alias announcementCard: notice
    // A window too short for the card and the announcement scrolls them; the start button stays.
    Flickable {
        id: scroller
        objectName: "dashboardScroll"
        anchors.fill: parent
        contentWidth: width
        // Below the announcement, room for the start button that floats over the page.
        contentHeight: notice.visible ? notice.y + notice.height + 104 : height
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: CommonScrollBar { objectName: "dashboardScrollBar" }

        NetworkSpeed {
            id: speed
            objectName: "networkSpeed"
            // The node of the active proxy of the current mode.
            nodeName: proxies.nodeName
            country: proxies.nodeCountry
            x: 30; y: 36
            width: view.width - 60
            // A page too short for the card's least height keeps it inside, above the navigation.
            height: Math.min(view.cardHeight, Math.max(0, view.height - y - 12))
        }
        AnnouncementCard {
            id: notice
            objectName: "announcement"
            // Shown while there is one, until its end passes (the card's own ended).
            visible: !ended && !!view.announcement && view.announcement.title !== undefined
            announcement: view.announcement
            x: 30; y: shell.announcementTop(view.cardHeight)
            width: view.width - 60
        }
    }
    StartButton {
        anchors { right: parent.right; bottom: parent.bottom; rightMargin: 30; bottomMargin: 34 }
    }
}
