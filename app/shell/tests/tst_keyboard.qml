// The keyboard through each screen: Tab reaches every control in reading order, the control with
// the keyboard shows its ring, and the keys that close or switch leave the focus somewhere useful.
import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Velora.Widgets
import Velora.Shell

Item {
    id: root
    width: 1000
    height: 800

    Component { id: formC; SignInForm { width: 600; height: 800 } }
    Component { id: dashC; DashboardView { width: 800; height: 700 } }
    Component { id: accountC; AccountView { width: 800; height: 800 } }
    Component { id: proxiesC; ProxiesPage { width: 1000; height: 800 } }
    Component { id: mainC; Main {} }
    Component { id: homeC; HomePage { width: 1000; height: 700 } }

    function future(days) { return new Date(Date.now() + days * 86400000) }
    function findByName(item, name) {
        if (!item) return null;
        if (item.objectName === name) return item;
        for (let i = 0; i < item.children.length; ++i) {
            const r = findByName(item.children[i], name);
            if (r) return r;
        }
        return null;
    }
    function nameOf(item) {
        if (!item) return "<none>";
        return item.objectName !== "" ? item.objectName : (item.Accessible.name || String(item));
    }
    // The ring of a control: its own child, shown.
    function ringShown(item) {
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i];
            if (c.objectName === "focusRing") return c.visible && c.border.width >= 2;
        }
        return false;
    }

    TestCase {
        id: walker
        name: "TabOrder"
        when: windowShown
        function init() {
            Motion.disableAnimations = true;
            testShell.clearCalls();
        }

        // Presses Tab from the given control until the focus comes back to it (or leaves the
        // screen), and answers the names of the controls visited in order.
        function walk(start, screen) {
            start.forceActiveFocus(Qt.TabFocusReason);
            const names = [];
            const rings = {};
            for (let i = 0; i < 80; ++i) {
                const f = root.Window.activeFocusItem;
                if (!f || (i > 0 && f === start)) break;
                if (screen && !screen.contains(f.mapToItem(screen, 1, 1))) break;
                names.push(nameOf(f));
                rings[nameOf(f)] = ringShown(f);
                keyClick(Qt.Key_Tab);
            }
            return { names: names, rings: rings };
        }
        function inOrder(names, expected) {
            let at = -1;
            for (const e of expected) {
                const next = names.indexOf(e, at + 1);
                if (next < 0) return "missing or out of order: " + e + " in " + names.join(",");
                at = next;
            }
            return "";
        }

        function test_signInForm() {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            const user = findByName(form, "usernameField"), pass = findByName(form, "passwordField");
            user.text = "alice";
            pass.text = "pw";
            const w = walk(user, form);
            compare(inOrder(w.names, ["usernameField", "passwordField", "passwordEye", "signInButton",
                                      "switchRegister", "forgotPassword", "signInSupport"]), "");
            for (const n of ["passwordEye", "signInButton", "switchRegister", "forgotPassword", "signInSupport"])
                verify(w.rings[n], "a visible ring on " + n);
            // The eye shows and hides the password from the keyboard.
            findByName(form, "passwordEye").forceActiveFocus(Qt.TabFocusReason);
            compare(pass.echoMode, TextInput.Password);
            keyClick(Qt.Key_Space);
            compare(pass.echoMode, TextInput.Normal);
            keyClick(Qt.Key_Return);
            compare(pass.echoMode, TextInput.Password);
        }

        function test_switchingToCreateAccountKeepsTheKeyboardInTheForm() {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            findByName(form, "switchRegister").forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Space);
            verify(form.registering);
            compare(nameOf(root.Window.activeFocusItem), "usernameField");
            keyClick(Qt.Key_Tab);
            compare(nameOf(root.Window.activeFocusItem), "passwordField");
        }

        function test_dashboardStartButton() {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            testShell.setRunning(false, true);
            const d = createTemporaryObject(dashC, root);
            const start = findByName(d, "startButton");
            // Tab from nothing in particular on the page reaches the button.
            d.forceActiveFocus();
            keyClick(Qt.Key_Tab);
            let found = false;
            for (let i = 0; i < 10 && !found; ++i) {
                found = root.Window.activeFocusItem === start;
                if (!found) keyClick(Qt.Key_Tab);
            }
            verify(found, "the start button takes the keyboard");
            verify(ringShown(start));
            keyClick(Qt.Key_Return);
            keyClick(Qt.Key_Space);
            compare(testShell.calls, ["toggleRunning", "toggleRunning"]);
        }

        function test_accountPage() {
            auth.set({ phase: "authorized", username: "alice", referralCode: "R1", expiresAt: future(9),
                       plans: [{ id: "m", name: "Monthly", durationDays: 30, priceCents: 1990 }] });
            const a = createTemporaryObject(accountC, root);
            const w = walk(findByName(a, "refresh"), a);
            compare(inOrder(w.names, ["refresh", "referral", "planCard", "contactSupport", "logout"]), "");
            for (const n of ["refresh", "referral", "planCard", "contactSupport", "logout"])
                verify(w.rings[n], "a visible ring on " + n);
        }

        // Back while the current page has a sheet open closes only that sheet, by the Back key
        // and by the mouse's back button; the next Back runs the close handling.
        function test_backClosesTheSheetTheCurrentPageOpened_data() {
            return [{ tag: "Back key", mouse: false }, { tag: "mouse back button", mouse: true }];
        }
        function test_backClosesTheSheetTheCurrentPageOpened(data) {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            testProxies.set({ groups: [{ name: "G", all: [{ name: "a", type: "Shadowsocks" }] }] });
            const home = createTemporaryObject(homeC, root);
            home.toPage("proxies");
            const page = findByName(home, "proxiesPage").content;
            verify(page);
            const sheet = page.settingsSheet;
            sheet.open();
            TestClock.advance(400);
            compare(sheet.panel.x, sheet.width - sheet.panel.width);
            testShell.clearCalls();
            if (data.mouse) mouseClick(sheet.panel, 10, 10, Qt.BackButton);
            else keyClick(Qt.Key_Back);
            TestClock.advance(300);
            compare(sheet.visible, false);
            compare(testShell.calls, []);
            verify(home.visible);
            home.forceActiveFocus();
            if (data.mouse) mouseClick(home, 500, 400, Qt.BackButton);
            else keyClick(Qt.Key_Back);
            wait(0);
            compare(testShell.calls, ["close"]);
        }

        // The home page is never left by the back action: it runs the close handling, once.
        function test_backOnTheHomePageRunsTheCloseHandling() {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            const home = createTemporaryObject(homeC, root);
            home.forceActiveFocus();
            keyClick(Qt.Key_Back);
            wait(0);
            compare(testShell.calls, ["close"]);
            verify(home.visible);
        }

        function test_proxiesPageAndItsSettingsSheet() {
            testProxies.set({ groups: [{ name: "G", all: [{ name: "a", type: "Shadowsocks" }, { name: "b", type: "Shadowsocks" }] }] });
            const p = createTemporaryObject(proxiesC, root);
            const settings = findByName(p, "openSettings");
            const w = walk(settings, p);
            compare(inOrder(w.names, ["openSettings", "tab:G", "proxyCard:G.a", "proxyCard:G.b"]), "");
            for (const n of ["openSettings", "tab:G", "proxyCard:G.a", "proxyCard:G.b"])
                verify(w.rings[n], "a visible ring on " + n);
            // The sheet takes the keyboard; Escape closes it and gives the keyboard back.
            settings.forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Space);
            verify(p.settingsSheet.opened);
            verify(p.settingsSheet.activeFocus, "the open sheet has the keyboard");
            keyClick(Qt.Key_Tab);
            verify(p.settingsSheet.panel.contains(root.Window.activeFocusItem.mapToItem(p.settingsSheet.panel, 1, 1)),
                   "Tab moves within the sheet");
            keyClick(Qt.Key_Escape);
            TestClock.advance(400);
            tryVerify(() => !p.settingsSheet.visible);
            compare(root.Window.activeFocusItem, settings);
            testProxies.set({ groups: [] });
        }
    }

    // The real window: its header stays above dialogs and sheets, and its buttons still work
    // while one is open.
    TestCase {
        name: "EnterPressesButtons"
        when: windowShown
        // Enter (both keys) presses the focused themed button, as Space does: the sign-in card's
        // "Create an account" switches the form; a disabled button takes nothing.
        function test_enterPressesAFocusedButton_data() {
            return [{ tag: "Return", key: Qt.Key_Return }, { tag: "Enter", key: Qt.Key_Enter }];
        }
        function test_enterPressesAFocusedButton(data) {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            const toRegister = findByName(form, "switchRegister");
            verify(!form.registering);
            toRegister.forceActiveFocus();
            keyClick(data.key);
            verify(form.registering);
            toRegister.enabled = false;
            toRegister.forceActiveFocus();
            keyClick(data.key);
            verify(form.registering);
        }
    }

    TestCase {
        name: "HeaderAboveModals"
        when: windowShown
        function init() {
            Motion.disableAnimations = true;
            testShell.clearCalls();
        }
        function popupItems(win) {
            const overlay = win.contentItem.children;
            const out = [];
            for (let i = 0; i < overlay.length; ++i) out.push(overlay[i]);
            return out;
        }
        // The item drawn on top at a point of the window: among the window's items there, the
        // one with the highest z (the later one on a tie), as pointer events are delivered.
        function topAt(win, x, y) {
            const items = win.contentItem.children;
            let top = null;
            for (let i = 0; i < items.length; ++i) {
                const c = items[i];
                if (!c.visible || !c.contains(c.mapFromItem(win.contentItem, x, y))) continue;
                if (!top || c.z >= top.z) top = c;
            }
            return top;
        }
        function headerIsOnTop(win) {
            for (const x of [10, win.width / 2, win.width - 10]) {
                const top = topAt(win, x, 16);
                if (!top || top.objectName !== "windowHeader") return "at " + x + ": " + nameOf(top);
            }
            return "";
        }

        function test_dialogOpensBelowTheHeader() {
            auth.set({ phase: "signedOut" });
            const win = createTemporaryObject(mainC, root, { width: 380, height: 400 });
            win.visible = true;
            tryVerify(() => win.active || win.visible);
            waitForRendering(win.contentItem);
            testShell.requestDialog("Disclaimer", "A text long enough to need some room. ".repeat(30));
            const dialog = findByName(win.contentItem, "messageDialog");
            verify(dialog);
            tryVerify(() => dialog.visible);
            verify(dialog.mapToItem(win.contentItem, 0, 0).y >= 32, "the dialog keeps below the header");
            compare(headerIsOnTop(win), "");
            // The caption buttons still answer.
            const header = findByName(win.contentItem, "windowHeader");
            mouseClick(header, win.width - 23, 16);
            mouseClick(header, win.width - 46 - 23, 16);
            compare(testShell.calls, ["close", "toggleMaximized"]);
            // Tooltips are drawn in the theme's colours.
            const button = header.children[header.children.length - 1].children[0];
            button.ToolTip.show("Pin window");
            const tip = button.ToolTip.toolTip;
            tryVerify(() => tip.visible);
            compare(String(tip.background.color), String(Theme.inverseSurface));
            compare(String(tip.contentItem.color), String(Theme.onInverseSurface));
            button.ToolTip.hide();
            // Answering the dialog gives the keyboard back to the screen: the sign-in form's
            // first field.
            mouseClick(findByName(win.contentItem, "dialogConfirm"));
            tryVerify(() => !dialog.visible);
            compare(nameOf(win.activeFocusItem), "usernameField");
            win.visible = false;
        }

        function test_sheetOpensBelowTheHeader() {
            auth.set({ phase: "authorized", username: "a", expiresAt: future(3) });
            testProxies.set({ groups: [{ name: "G", all: [{ name: "a", type: "Shadowsocks" }] }] });
            const win = createTemporaryObject(mainC, root, { width: 800, height: 600 });
            win.visible = true;
            waitForRendering(win.contentItem);
            const home = findByName(win.contentItem, "home");
            verify(home);
            home.toPage("proxies");
            const page = findByName(win.contentItem, "proxiesPage").content;
            verify(page && page.settingsSheet);
            // Notices start below the page's top bar, so they leave its buttons free.
            const settings = findByName(page, "openSettings");
            const noticeCol = findByName(win.contentItem, "noticeColumn");
            verify(noticeCol.mapToItem(win.contentItem, 0, 0).y >= settings.mapToItem(win.contentItem, 0, settings.height).y,
                   "the notices leave the settings button free");
            page.settingsSheet.open();
            TestClock.advance(400);
            tryVerify(() => page.settingsSheet.opened);
            verify(page.settingsSheet.panel.mapToItem(win.contentItem, 0, 0).y >= 32, "the sheet keeps below the header");
            compare(headerIsOnTop(win), "");
            // A notice raised while the sheet is open is drawn above it.
            notices.show("QR code saved", "info");
            tryVerify(() => findByName(win.contentItem, "noticeColumn").height > 0);
            const column = findByName(win.contentItem, "noticeColumn");
            const at = column.mapToItem(win.contentItem, column.width / 2, column.height / 2);
            compare(nameOf(topAt(win, at.x, at.y)), "noticeColumn");
            const header = findByName(win.contentItem, "windowHeader");
            // A double click on the bar maximises and starts no move; a press that moves does.
            testShell.clearCalls();
            mouseDoubleClickSequence(header, 200, 16);
            compare(testShell.calls, ["toggleMaximized"]);
            testShell.clearCalls();
            mousePress(header, 200, 16);
            mouseMove(header, 240, 18);
            mouseRelease(header, 240, 18);
            compare(testShell.calls, ["startDrag"]);
            testShell.clearCalls();
            mouseClick(header, win.width - 46 * 3 - 16, 16);
            compare(testShell.calls, ["togglePin"]);
            page.settingsSheet.close();
            TestClock.advance(400);
            testProxies.set({ groups: [] });
            win.visible = false;
        }
    }
}
