// The provider's announcement; it hides itself when endsAt passes.
import QtQuick
import Velora.Widgets

CommonCard {
    id: card
    property var announcement: ({})
    property bool ended: false
    type: CommonCard.Plain
    padding: 16
    visible: !ended

    function arm() {
        ended = false;
        timer.stop();
        if (!announcement || !announcement.endsAt) return;
        const left = new Date(announcement.endsAt).getTime() - Date.now();
        if (left <= 0) ended = true;
        else { timer.interval = Math.min(left, 2147483647); timer.start(); }
    }
    onAnnouncementChanged: arm()
    Component.onCompleted: arm()
    Timer { id: timer; onTriggered: card.ended = true }

    contentItem: Column {
        spacing: 6
        Text { objectName: "announcementTitle"; width: parent.width; text: card.announcement ? (card.announcement.title || "") : ""; font: Theme.titleSmall; color: Theme.onSurface; elide: Text.ElideRight }
        Text { objectName: "announcementBody"; width: parent.width; text: card.announcement ? (card.announcement.content || "") : ""; font: Theme.bodyMedium; color: Theme.onSurfaceVariant; wrapMode: Text.Wrap }
    }
}
