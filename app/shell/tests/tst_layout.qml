// Long names and texts at the smallest window (380 by 400: a page of 380 by 288 between the
// header and the bottom bar): every text is cut with an ellipsis inside its place, and nothing
// sticks out of its card.
import QtQuick
import QtTest
import Velora.Widgets
import Velora.Shell

Item {
    id: root
    width: 380
    height: 368

    readonly property real pageHeight: 288
    readonly property string longName: "🇯🇵 Tokyo premium relay node with a very long descriptive name 03 — backup line"
    readonly property string longWord: "Supercalifragilisticexpialidociouslylongusername_without_any_breaks"

    Component { id: proxiesC; ProxiesPage { width: 380; height: root.pageHeight } }
    Component { id: dashC; DashboardView { width: 380; height: root.pageHeight } }
    Component { id: formC; SignInForm { width: 380; height: 368 } }
    Component { id: accountC; AccountView { width: 380; height: root.pageHeight } }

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
    function findAll(item, name, out) {
        if (item.objectName === name && item.visible) out.push(item);
        for (let i = 0; i < item.children.length; ++i) findAll(item.children[i], name, out);
        return out;
    }
    // The item's box in another item's coordinates.
    function box(item, within) {
        const p = item.mapToItem(within, 0, 0);
        return { left: p.x, top: p.y, right: p.x + item.width, bottom: p.y + item.height };
    }
    function inside(item, within, slack) {
        const b = box(item, within), s = slack || 0.5;
        return b.left >= -s && b.top >= -s && b.right <= within.width + s && b.bottom <= within.height + s;
    }

    TestCase {
        name: "LongNamesAtTheSmallestWindow"
        when: windowShown
        function init() { Motion.disableAnimations = true }

        function test_proxyCardsCutTheirTexts_data() {
            return [
                { tag: "tab, standard cards", style: { type: "tab", cardType: "expand" }, lines: 2 },
                { tag: "list, standard cards", style: { type: "list", cardType: "expand" }, lines: 2 },
                { tag: "list, compact cards", style: { type: "list", cardType: "shrink" }, lines: 2 },
                { tag: "list, minimal cards", style: { type: "list", cardType: "min" }, lines: 1 },
            ];
        }
        function test_proxyCardsCutTheirTexts(data) {
            testProxies.set({ groups: [{ name: root.longName, all: [
                                  { name: root.longName, type: "Shadowsocks" },
                                  { name: root.longWord, type: "Shadowsocks" }] }],
                              style: data.style, unfold: [root.longName] });
            const p = createTemporaryObject(proxiesC, root);
            waitForRendering(p);
            const names = findAll(p, "proxyName", []);
            compare(names.length, 2);
            for (const t of names) {
                verify(t.truncated, "the name is cut: " + t.text);
                verify(t.lineCount <= data.lines, "at most " + data.lines + " lines, got " + t.lineCount);
                verify(t.implicitHeight <= data.lines * Measure.lineHeight(Theme.bodyMedium) + 1,
                       "the name stays in its place above the type line");
                verify(t.contentWidth <= t.width + 0.5);
            }
            if (data.style.type === "list") {
                const group = findByName(p, "groupName");
                verify(group.truncated);
                compare(group.lineCount, 1);
                verify(inside(group, findByName(p, "groupHeader:" + root.longName)));
            }
            testProxies.set({ groups: [] });
        }

        function test_descriptionsEndInAnEllipsis() {
            testProxies.set({ groups: [{ name: "G", all: [{ name: "a", type: "Shadowsocks" }] }],
                              style: { type: "tab", cardType: "expand" } });
            const p = createTemporaryObject(proxiesC, root);
            const desc = findByName(p, "proxyDesc");
            desc.source = root.longName;
            verify(desc.truncated);
            compare(desc.lineCount, 1);
            verify(desc.contentWidth <= desc.width + 0.5);
            testProxies.set({ groups: [] });
        }

        function test_theChosenTabIsInView() {
            const groups = [];
            for (let i = 0; i < 6; ++i) groups.push({ name: "Group " + i + " " + root.longName.slice(0, 20), all: [{ name: "a", type: "Shadowsocks" }] });
            testProxies.set({ groups: groups, style: { type: "tab" }, current: groups[5].name });
            const p = createTemporaryObject(proxiesC, root);
            waitForRendering(p);
            const tab = findByName(p, "tab:" + groups[5].name);
            const bar = tab.parent.parent.parent;  // row, content item, flickable
            tryVerify(() => { const b = box(tab, bar); return b.left >= -0.5 && b.right <= bar.width + 0.5 },
                      1000, "the chosen last tab is scrolled into view");
            testProxies.set({ groups: [] });
        }

        function test_speedCardAndBadge() {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            testShell.setRunning(true, true);
            testShell.setTraffic([[123456789, 987654321], [123456789, 987654321]]);
            const d = createTemporaryObject(dashC, root);
            const card = findByName(d, "networkSpeed");
            verify(card.y + card.height <= d.height, "the card ends above the bottom bar");
            const badge = findByName(card, "nodeBadge");
            verify(!badge.visible || inside(badge, card), "the badge is hidden or inside the card");
            const speed = findByName(card, "speedText");
            verify(box(speed, card).right <= card.width, "the speed text stays in the card");
            testShell.setTraffic([]);
        }

        // With two samples the chart is a short line at the right edge, not a diagonal across
        // the card; the flat line before any traffic spans the card.
        function test_chartWithTwoSamples() {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            testShell.setTraffic([]);
            const d = createTemporaryObject(dashC, root);
            const chart = findByName(d, "speedChart");
            compare(chart.xAt(d.speedCard.points[0]), 0);
            testShell.setTraffic([[0, 100], [0, 5000]]);
            const pts = d.speedCard.points;
            verify(chart.xAt(pts[0]) > chart.width * 0.9, "the older sample sits near the right edge");
            compare(chart.xAt(pts[1]), chart.width);
            testShell.setTraffic([]);
        }

        function test_signInFieldsStayInTheCard() {
            auth.set({ phase: "signedOut" });
            for (const registering of [false, true]) {
                const form = createTemporaryObject(formC, root, { registering: registering });
                waitForRendering(form);
                const field = findByName(form, "usernameField");
                const card = field.parent.parent;  // column, card
                for (const n of ["usernameField", "passwordField", "signInButton", "switchRegister", "signInSupport"])
                    verify(inside(findByName(form, n), card), n + " inside the card");
                verify(card.x >= 0 && card.x + card.width <= form.width);
            }
            // A window too short for the card scrolls it, and Tab brings each control into view.
            const form = createTemporaryObject(formC, root, { registering: true });
            waitForRendering(form);
            const support = findByName(form, "signInSupport");
            const scroller = support.parent.parent.parent.parent;  // column, card, content, flickable
            verify(scroller.contentHeight > scroller.height, "the card is taller than the window");
            support.forceActiveFocus(Qt.TabFocusReason);
            const y = support.mapToItem(scroller, 0, 0).y;
            verify(y >= 0 && y + support.height <= scroller.height, "the focused button is in view, at " + y);
            findByName(form, "usernameField").forceActiveFocus(Qt.TabFocusReason);
            verify(findByName(form, "usernameField").mapToItem(scroller, 0, 0).y >= 0);
        }

        function test_accountNameAndStatusKeepTheirRoom() {
            auth.set({ phase: "authorized", username: root.longWord, referralCode: "VX7K2Q", expiresAt: future(9),
                       plans: [{ id: "m", name: root.longName, durationDays: 30, priceCents: 1990 }] });
            const a = createTemporaryObject(accountC, root);
            waitForRendering(a);
            const name = findByName(a, "username");
            verify(name.width >= 150, "the user name has room, got " + name.width);
            verify(name.truncated);
            const status = findByName(a, "status");
            // "Authorization active" breaks between words only: each line is a whole word.
            verify(status.width >= status.contentWidth - 0.5);
            verify(status.lineCount <= 2, "status lines: " + status.lineCount);
            const plan = findByName(a, "planTitle");
            verify(plan.truncated);
            verify(inside(findByName(a, "referral"), a));
        }
    }

    Column {
        id: noticeColumn
        anchors.right: parent.right
        Repeater {
            id: noticeRepeater
            model: notices
            delegate: NoticeCard { noticeModel: notices; anchors.right: parent ? parent.right : undefined }
        }
    }
    TestCase {
        name: "NoticesAtTheSmallestWindow"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function cleanup() {
            for (let i = noticeRepeater.count - 1; i >= 0; --i) notices.cancel(noticeRepeater.itemAt(i).noticeId, true);
            tryCompare(noticeRepeater, "count", 0);
        }
        // A long notice is no wider than the window, closed and opened; opened, its text scrolls
        // inside half the window's height, and scrolling reaches its end.
        function test_aLongNoticeStaysInsideTheWindow() {
            const text = "The profile needs the geographic database GeoSite.dat, which could not be downloaded. "
                       + "Copy the file into /home/user/.local/share/Velora/profiles/2f9c1e7a-5b3d-4c8e-9a61/. ".repeat(4);
            notices.show(text, "error");
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            const surface = findByName(card, "noticeSurface");
            waitForRendering(card);
            verify(inside(surface, root), "closed: " + JSON.stringify(box(surface, root)));
            mouseClick(findByName(card, "noticeText"));
            const scroll = findByName(card, "noticeScroll"), full = findByName(card, "noticeFullText");
            tryVerify(() => full.lineCount > 3);
            waitForRendering(card);
            verify(inside(surface, root), "opened: " + JSON.stringify(box(surface, root)));
            compare(scroll.height, root.height / 2);
            verify(full.implicitHeight > scroll.height);
            const bar = findByName(card, "noticeScrollBar");
            verify(bar.visible, "a scroll bar");
            verify(full.width <= scroll.width - bar.width, "the text leaves the bar its room");
            for (let i = 0; i < 40; ++i) mouseWheel(scroll, 20, 20, 0, -120);
            tryCompare(scroll, "contentY", scroll.contentHeight - scroll.height);
        }
    }
}
