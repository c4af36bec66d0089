// A subscription's traffic and expiry: used (upload + download) and total as traffic, and the
// expiry date or "Never expires".
import QtQuick
import QtQuick.Layouts
import Velora.Widgets

ColumnLayout {
    id: view
    property real upload: 0
    property real download: 0
    property real total: 0
    property real expire: 0
    spacing: 0

    Section {
        Layout.fillWidth: true
        title: qsTrId("trafficUsage")
        isFirst: true
        rows: [
            Component { DecorationListItem { objectName: "used"; title: qsTrId("usedTraffic"); subtitle: shell.trafficText(view.upload + view.download) } },
            Component { DecorationListItem { objectName: "total"; title: qsTrId("totalTraffic"); subtitle: shell.trafficText(view.total) } }
        ]
    }
    Item { width: 1; height: 12 }
    Section {
        Layout.fillWidth: true
        title: qsTrId("expireTime")
        rows: [
            Component { DecorationListItem { objectName: "expiry"; title: shell.subscriptionExpiry(view.expire) } }
        ]
    }
}
