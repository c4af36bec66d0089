// The account page's screens are not part of this build yet: the page says so instead of showing
// controls that would do nothing.
import QtQuick
import Velora.Widgets

NullStatus { label: shell.pageTitle("account") + " — " + qsTrId("notAvailable") }
