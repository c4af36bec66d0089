import QtQuick
import QtTest
import Velora.Widgets
import Velora.Shell

Item {
    id: root
    width: 1000
    height: 800

    Component { id: pageC; ProxiesPage { width: 1000; height: 800 } }
    Component { id: dashC; DashboardView { width: 1000; height: 700 } }

    readonly property string url: "http://test.invalid/"

    function findByName(item, name) {
        if (!item) return null;
        if (item.objectName === name) return item;
        for (let i = 0; i < item.children.length; ++i) {
            const r = findByName(item.children[i], name);
            if (r) return r;
        }
        return null;
    }
    function findAll(item, prefix, out) {
        if (item.objectName && item.objectName.startsWith(prefix) && item.visible) out.push(item);
        for (let i = 0; i < item.children.length; ++i) findAll(item.children[i], prefix, out);
        return out;
    }
    // The cards of the page in reading order (row by row).
    function cardOrder(page, group) {
        const cards = findAll(page, "proxyCard:" + group + ".", []);
        cards.sort((a, b) => {
            const pa = a.mapToItem(page, 0, 0), pb = b.mapToItem(page, 0, 0);
            return Math.abs(pa.y - pb.y) > 1 ? pa.y - pb.y : pa.x - pb.x;
        });
        return cards.map(c => c.proxy.name);
    }
    function members(names) { return names.map(n => ({ name: n, type: "Shadowsocks" })) }
    // One page at a time: the one of the previous test goes first.
    property Item shown: null
    function page(state) {
        if (shown) {
            // Its sheets and menus lie over the window, outside the page: closed first.
            shown.settingsSheet.close();
            shown.providersSheet.close();
            shown.visible = false;
            TestClock.advance(400);
            shown.destroy();
        }
        testProxies.set(state);
        shown = pageC.createObject(root);
        waitForRenderingOf(shown);
        return shown;
    }
    function waitForRenderingOf(item) { checker.waitForRendering(item) }
    // Lends its waitForRendering to the page helper; it has no tests of its own.
    TestCase { id: checker; name: "Rendering" }

    TestCase {
        name: "ProxyCard"
        when: windowShown
        function init() { Motion.disableAnimations = true }

        function test_delayTextAndColour_data() {
            return [
                // A test address that resolves (an address given as a number) timed out; one
                // whose host never resolves says that instead.
                { tag: "failed", delay: -1, testUrl: "http://127.0.0.1:9/", text: "Timeout", color: "#f44336" },
                { tag: "unresolvable", delay: -1, text: "Cannot resolve test.invalid", color: "#f44336" },
                { tag: "zero", delay: 0, text: "Timeout", color: "#4caf50" },
                { tag: "fast", delay: 599, text: "599 ms", color: "#4caf50" },
                { tag: "slow", delay: 600, text: "600 ms", color: "#c57f0a" },
                { tag: "very slow", delay: 4200, text: "4200 ms", color: "#c57f0a" },
            ];
        }
        function test_delayTextAndColour(data) {
            const url = data.testUrl || root.url;
            const p = page({ groups: [{ name: "G", all: members(["a"]) }], testUrl: url,
                             delays: { [url]: { a: data.delay } } });
            const card = findByName(p, "proxyCard:G.a");
            verify(card);
            const text = findByName(card, "delayText");
            verify(text, "a known delay shows as text");
            compare(text.text, data.text);
            compare(String(text.color), data.color);
            verify(!findByName(card, "delayTestButton"));
        }

        // A delay text wider than its card (a long host that does not resolve) is cut with an
        // ellipsis inside the card, on every card size.
        function test_aLongDelayTextIsCutInsideItsCard_data() {
            return [{ tag: "expand", cardType: "expand" }, { tag: "shrink", cardType: "shrink" },
                    { tag: "min", cardType: "min" }];
        }
        function test_aLongDelayTextIsCutInsideItsCard(data) {
            const url = "http://a-rather-long-name-of-a-test-host.invalid/";
            const p = page({ groups: [{ name: "G", all: members(["a"]) }], testUrl: url,
                             delays: { [url]: { a: -1 } }, style: { cardType: data.cardType } });
            const card = findByName(p, "proxyCard:G.a");
            const text = findByName(card, "delayText");
            verify(text.text.startsWith("Cannot resolve"), text.text);
            tryVerify(() => text.truncated, 1000, "the text is cut");
            const right = text.mapToItem(card, text.width, 0).x;
            verify(right <= card.width - card.rightPadding + 0.5, "ends at " + right + " in a card of " + card.width);
        }

        // A running test shows the indicator; nothing known shows the bolt, which tests this one
        // proxy against the group's test address; a known delay is tested again by a tap.
        function test_delayStatesAndTheirTests() {
            const p = page({ groups: [{ name: "G", testUrl: "http://g.invalid/", all: members(["a", "b", "c"]) }],
                             delays: { "http://g.invalid/": { c: 120 } },
                             pending: [["http://g.invalid/", "a"]] });
            const a = findByName(p, "proxyCard:G.a"), b = findByName(p, "proxyCard:G.b"),
                  c = findByName(p, "proxyCard:G.c");
            verify(findByName(a, "delayPending"));
            verify(!findByName(a, "delayText"));
            const bolt = findByName(b, "delayTestButton");
            verify(bolt);
            mouseClick(bolt);
            compare(testProxies.calls, ["test b @http://g.invalid/"]);
            mouseClick(findByName(c, "delayText"));
            compare(testProxies.calls, ["test b @http://g.invalid/", "test c @http://g.invalid/"]);
        }

        function test_pressingACard_data() {
            return [
                { tag: "select takes the proxy", type: "Selector", stored: "", press: "b", calls: ["change G 'b'"] },
                { tag: "select keeps a pressed choice", type: "Selector", stored: "b", press: "b", calls: ["change G 'b'"] },
                { tag: "url-test pins", type: "URLTest", stored: "a", press: "b", calls: ["change G 'b'"] },
                { tag: "url-test unpins the pinned", type: "URLTest", stored: "b", press: "b", calls: ["change G ''"] },
                { tag: "fallback unpins the pinned", type: "Fallback", stored: "a", press: "a", calls: ["change G ''"] },
                { tag: "load-balance refuses", type: "LoadBalance", stored: "", press: "a",
                  calls: ["notice warning The current proxy group cannot be selected"] },
                { tag: "relay refuses", type: "Relay", stored: "", press: "b",
                  calls: ["notice warning The current proxy group cannot be selected"] },
            ];
        }
        function test_pressingACard(data) {
            const p = page({ groups: [{ name: "G", type: data.type, all: members(["a", "b"]) }],
                             selected: data.stored ? { G: data.stored } : {} });
            mouseClick(findByName(p, "proxyCard:G." + data.press));
            compare(testProxies.calls, data.calls);
        }

        // The selected card is the group's selected name; in an automatic group that is the
        // proxy it uses, and the tick marks only the pinned member.
        function test_selectionAndPinnedMark() {
            const p = page({ groups: [{ name: "S", all: members(["a", "b"]) },
                                      { name: "U", type: "URLTest", now: "a", all: members(["a", "b"]) }],
                             selected: { S: "b", U: "b" }, style: { type: "list" }, unfold: ["S", "U"] });
            compare(findByName(p, "proxyCard:S.a").selected, false);
            compare(findByName(p, "proxyCard:S.b").selected, true);
            compare(findByName(findByName(p, "proxyCard:S.b"), "computedMark").visible, false,
                    "a select group marks no pinned member");
            const ua = findByName(p, "proxyCard:U.a"), ub = findByName(p, "proxyCard:U.b");
            compare(ua.selected, true, "the group reports a");
            compare(ub.selected, false);
            compare(findByName(ua, "computedMark").visible, false);
            compare(findByName(ub, "computedMark").visible, true, "b is pinned");
        }

        function test_sortOrders_data() {
            return [
                { tag: "none keeps the group's order", sort: "none", order: ["c", "a", "b", "d"] },
                { tag: "name", sort: "name", order: ["a", "b", "c", "d"] },
                // Measured first, fastest first, then untested, then failed.
                { tag: "delay", sort: "delay", order: ["b", "c", "d", "a"] },
            ];
        }
        function test_sortOrders(data) {
            const p = page({ groups: [{ name: "G", all: members(["c", "a", "b", "d"]) }],
                             delays: { [root.url]: { c: 300, a: -1, b: 200 } },
                             style: { sortType: data.sort } });
            compare(cardOrder(p, "G"), data.order);
        }

        function test_cardSizes() {
            const p = page({ groups: [{ name: "G", all: [{ name: "a", type: "Trojan" }] }],
                             style: { cardType: "expand" } });
            const expand = findByName(p, "proxyCard:G.a");
            verify(findByName(expand, "proxyDesc").visible);
            const h = expand.height;
            proxies.setStyleField("cardType", "min");
            waitForRendering(p);
            const min = findByName(p, "proxyCard:G.a");
            verify(min.height < h, "a minimal card is lower than a standard one");
        }
    }

    TestCase {
        name: "GroupHeader"
        when: windowShown
        function init() { Motion.disableAnimations = true }

        function test_collapsedAndExpanded() {
            const p = page({ groups: [{ name: "Auto", type: "URLTest", now: "b", all: members(["a", "b"]) },
                                      { name: "Empty", all: [] }],
                             style: { type: "list" }, unfold: ["Auto"] });
            const open = findByName(p, "groupHeader:Auto");
            compare(findByName(open, "selectedProxyName").text, "b");
            verify(findByName(open, "groupDelayTest").visible);
            verify(!findByName(open, "groupType").visible);
            compare(findAll(p, "proxyCard:Auto.", []).length, 2);
            const closed = findByName(p, "groupHeader:Empty");
            verify(!findByName(closed, "selectedProxyName").visible, "no selected name, no second line");
            compare(findByName(closed, "groupType").text, "Selector");
            mouseClick(findByName(closed, "groupToggle"));
            compare(testProxies.calls, ["unfold Auto,Empty"]);
            mouseClick(findByName(open, "groupToggle"));
            compare(testProxies.calls, ["unfold Auto,Empty", "unfold Empty"]);
        }

        function test_oneGroupTestAtATime() {
            const p = page({ groups: [{ name: "G", testUrl: "http://g.invalid/", all: members(["a", "b"]) }],
                             style: { type: "list" }, unfold: ["G"] });
            mouseClick(findByName(p, "groupDelayTest"));
            compare(testProxies.calls, ["test a,b @http://g.invalid/"]);
            verify(!findByName(p, "groupDelayTest").visible, "the indicator replaces the button");
            compare(proxies.testGroup("G"), false, "a second test waits for the first");
            compare(testProxies.calls.length, 1);
            testProxies.finishTest();
            verify(findByName(p, "groupDelayTest").visible);
            compare(proxies.testGroup("G"), true);
        }

        function test_iconStyles_data() {
            const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
            return [
                { tag: "none", style: "none", icon: png, square: false, alone: false },
                { tag: "standard", style: "standard", icon: png, square: true, alone: false },
                { tag: "icon", style: "icon", icon: png, square: false, alone: true },
                // A group without an icon shows none, not a placeholder.
                { tag: "standard without icon", style: "standard", icon: "", square: false, alone: false },
                { tag: "icon without icon", style: "icon", icon: "", square: false, alone: false },
            ];
        }
        function test_iconStyles(data) {
            const p = page({ groups: [{ name: "G", icon: data.icon, all: members(["a"]) }],
                             style: { type: "list", iconStyle: data.style } });
            const header = findByName(p, "groupHeader:G");
            compare(findByName(header, "groupIcon").visible, data.square);
            compare(findByName(header, "groupIconOnly").visible, data.alone);
            const name = findByName(header, "groupName");
            if (data.style === "none")
                verify(name.mapToItem(header, 0, 0).x <= header.leftPadding + 1, "the row starts with the name");
        }

        function test_scrollToSelected() {
            const many = [];
            for (let i = 0; i < 80; ++i) many.push("p" + i);
            const p = page({ groups: [{ name: "G", all: members(many) }], selected: { G: "p77" },
                             style: { type: "list" }, unfold: ["G"] });
            const list = findByName(p, "listView");
            compare(list.contentY, 0);
            mouseClick(findByName(p, "scrollToSelected"));
            const card = findByName(p, "proxyCard:G.p77");
            const y = card.mapToItem(list, 0, 0).y;
            verify(y >= 0 && y + card.height <= list.height, "the selected card is in view");
        }
    }

    TestCase {
        name: "ProxiesSetting"
        when: windowShown
        function init() { Motion.disableAnimations = true }

        function sections(p) { return findAll(p, "settingSection:", []).map(s => s.objectName.split(":")[1]).join(",") }

        // The style and sort choices are the kit's info cards with their own icons (the kit's
        // icon set draws each one, none falls back to the placeholder); the others are its text
        // cards with their labels.
        function test_choicesAreTheKitsSettingCards_data() {
            return [
                { tag: "tab", name: "option:type.tab", icon: "carousel" },
                { tag: "list", name: "option:type.list", icon: "list" },
                { tag: "default order", name: "option:sortType.none", icon: "sort" },
                { tag: "by delay", name: "option:sortType.delay", icon: "ping" },
                { tag: "by name", name: "option:sortType.name", icon: "sortAlpha" },
                { tag: "loose", name: "option:layout.loose", text: "Loose" },
                { tag: "minimal", name: "option:cardType.min", text: "Minimal" },
            ];
        }
        function test_choicesAreTheKitsSettingCards(data) {
            const p = page({ groups: [{ name: "G", all: members(["a"]) }] });
            p.settingsSheet.open();
            TestClock.advance(400);
            const card = findByName(p.settingsSheet.panel, data.name);
            verify(card);
            if (data.icon) {
                compare(card.iconName, data.icon);
                const icon = (function find(i) { if (i.paths !== undefined && i.name !== undefined) return i; for (let k = 0; k < i.children.length; ++k) { const r = find(i.children[k]); if (r) return r; } return null; })(card.contentItem);
                verify(icon.paths[icon.name] !== undefined, "the kit draws " + data.icon);
                verify(Qt.colorEqual(icon.color, card.iconColor));
            } else {
                compare(card.text, data.text);
                compare(card.iconName, undefined);
            }
            compare(card.padding, 12);
        }

        function test_choicesAreStoredAndShown() {
            const p = page({ groups: [{ name: "G", all: members(["b", "a"]) }] });
            p.settingsSheet.open();
            TestClock.advance(400);
            compare(p.settingsSheet.slide, 1);
            compare(sections(p.settingsSheet.panel), "type,sortType,layout,cardType");
            verify(findByName(p.settingsSheet.panel, "option:type.tab").selected);
            mouseClick(findByName(p.settingsSheet.panel, "option:sortType.name"));
            compare(proxies.style.sortType, "name");
            verify(findByName(p.settingsSheet.panel, "option:sortType.name").selected);
            verify(!findByName(p.settingsSheet.panel, "option:sortType.none").selected);
            compare(cardOrder(p, "G"), ["a", "b"], "the page behind the sheet follows");
            // The list layout adds the icon style section at the end, and takes it away again.
            mouseClick(findByName(p.settingsSheet.panel, "option:type.list"));
            tryVerify(() => sections(p.settingsSheet.panel) === "type,sortType,layout,cardType,iconStyle");
            verify(findByName(p, "listView").visible);
            waitForRendering(p.settingsSheet.panel);
            mouseClick(findByName(p.settingsSheet.panel, "option:iconStyle.icon"));
            compare(proxies.style.iconStyle, "icon");
            mouseClick(findByName(p.settingsSheet.panel, "option:type.tab"));
            tryVerify(() => sections(p.settingsSheet.panel) === "type,sortType,layout,cardType");
            // Each tap stores a copy with only its own field changed.
            compare(testProxies.calls, ["style tab/name/standard/expand/standard", "style list/name/standard/expand/standard",
                                        "style list/name/standard/expand/icon", "style tab/name/standard/expand/icon"]);
        }

        // The list layout with its first group expanded, the settings open as a side sheet and as
        // a bottom sheet, and the wheel turned over the sheet and over the barrier (this test runs
        // under the software renderer): the program lives on, the sheet's content scrolls, and the
        // page under the barrier stays where it was.
        function test_wheelOverTheOpenSheet_data() {
            return [ { tag: "side sheet", bottom: false }, { tag: "bottom sheet", bottom: true } ];
        }
        function test_wheelOverTheOpenSheet(data) {
            const many = [];
            for (let i = 0; i < 40; ++i) many.push("proxy-" + i);
            const p = page({ groups: [{ name: "G", all: members(many) }, { name: "H", all: members(["x"]) }],
                             style: { type: "list" }, unfold: ["G"] });
            const sheet = p.settingsSheet;
            // The page's own choice follows the window's width; the test sets it.
            sheet.asBottomSheet = data.bottom;
            const list = findByName(p, "listView");
            verify(list.contentHeight > list.height, "the page itself can scroll");
            const body = findByName(sheet.panel, "proxiesSetting");
            sheet.open();
            TestClock.advance(400);
            waitForRendering(sheet.panel, 1000);
            const before = list.contentY;
            for (let i = 0; i < 12; ++i) {
                mouseWheel(body, body.width / 2, body.height / 2, 0, -120);
                mouseWheel(sheet.barrier, 20, 20, 0, -120);
                TestClock.advance(16);
                // A frame comes only when something changed: wait for it briefly, not for the
                // default five seconds of an unchanged scene.
                waitForRendering(sheet, 250);
            }
            compare(list.contentY, before, "the barrier keeps the wheel from the page");
            if (body.contentHeight > body.height) verify(body.contentY > 0, "the sheet's content scrolled");
            sheet.close();
            TestClock.advance(400);
            verify(!sheet.visible);
        }

        // The blurred page behind the barrier: after a choice in the sheet it shows the page as it
        // has become, the same picture a sheet opened afresh over that page shows.
        function test_theBlurredPageFollowsAChoice() {
            const many = [];
            for (let i = 0; i < 24; ++i) many.push("proxy-" + i);
            const p = page({ groups: [{ name: "G", all: members(many) }] });
            const sheet = p.settingsSheet;
            // Points of the page left of the panel, on a grid.
            function samples(image) {
                const out = [];
                for (let x = 20; x < root.width - 380; x += 37)
                    for (let y = 20; y < root.height - 20; y += 29) out.push(image.pixel(x, y));
                return out;
            }
            function differing(a, b) {
                let n = 0;
                for (let i = 0; i < a.length; ++i) n += Qt.colorEqual(a[i], b[i]) ? 0 : 1;
                return n;
            }
            sheet.open();
            TestClock.advance(400);
            waitForRendering(sheet.panel, 1000);
            const opened = samples(grabImage(root));
            mouseClick(findByName(sheet.panel, "option:type.list"));
            verify(findByName(p, "listView").visible);
            let changed = opened;
            tryVerify(() => differing(opened, changed = samples(grabImage(root))) > opened.length / 10,
                      3000, "the copy behind the barrier shows the list layout");
            // Settled: the copy is the one a new opening takes.
            tryVerify(() => !sheet.copyPending, 3000);
            waitForRendering(sheet.panel, 250);
            changed = samples(grabImage(root));
            sheet.close();
            TestClock.advance(400);
            sheet.open();
            TestClock.advance(400);
            waitForRendering(sheet.panel, 1000);
            compare(differing(samples(grabImage(root)), changed), 0);
        }

        // The keyboard's ring around a card of each section lies wholly inside every clipping
        // item above it, so none of its four sides is cut.
        function test_theFocusRingOfACardIsWhole() {
            const p = page({ groups: [{ name: "G", all: members(["a"]) }], style: { type: "list" } });
            const sheet = p.settingsSheet;
            sheet.open();
            TestClock.advance(400);
            for (const name of ["option:type.list", "option:sortType.none", "option:layout.standard",
                                "option:cardType.min", "option:iconStyle.icon"]) {
                const card = findByName(sheet.panel, name);
                card.forceActiveFocus(Qt.TabFocusReason);
                verify(card.visualFocus, name);
                const ring = findByName(card, "focusRing");
                verify(ring && ring.visible, name);
                for (let a = ring.parent; a; a = a.parent) {
                    if (!a.clip) continue;
                    const r = ring.mapToItem(a, 0, 0);
                    verify(r.x >= 0 && r.y >= 0 && r.x + ring.width <= a.width && r.y + ring.height <= a.height,
                           name + ": ring at " + r.x + "," + r.y + " " + ring.width + "x" + ring.height
                           + " inside " + a.width + "x" + a.height);
                }
            }
        }

        function test_unknownChoicesChangeNothing() {
            page({ groups: [] });
            proxies.setStyleField("layout", "huge");
            proxies.setStyleField("colour", "red");
            compare(testProxies.calls, []);
        }
    }

    TestCase {
        name: "EmptyPage"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function cleanup() { auth.set({}) }
        // Without groups the page says "None"; for a blocked account it says why there are none,
        // in the account's words, inside the page.
        function test_whatAnEmptyPageSays_data() {
            return [
                { tag: "authorized", auth: { phase: "authorized" }, text: "None" },
                { tag: "expired", auth: { phase: "blocked", reason: "AUTHORIZATION_EXPIRED" }, text: "Your plan has expired." },
                { tag: "disabled", auth: { phase: "blocked", reason: "ACCOUNT_DISABLED" }, text: "This account is disabled." },
            ];
        }
        // Groups that arrive on an empty page fade and zoom in over the empty state; the views
        // are the page's own, kept while the page is empty.
        function test_groupsArrivingSwitchFromTheEmptyState() {
            auth.set({ phase: "authorized" });
            const p = page({ groups: [] });
            const views = findByName(p, "proxyViews");
            verify(!views.visible, "no views while empty");
            Motion.disableAnimations = false;
            testProxies.set({ groups: [{ name: "G", all: members(["a"]) }] });
            TestClock.advance(100);
            verify(views.visible);
            verify(views.parent.opacity > 0 && views.parent.opacity < 1, "fading in: " + views.parent.opacity);
            verify(views.parent.scale > 0.92 && views.parent.scale < 1, "growing: " + views.parent.scale);
            TestClock.advance(400);
            compare(views.parent.opacity, 1);
            compare(views.parent.scale, 1);
            verify(findByName(p, "proxyCard:G.a").visible);
            // Empty again, then back: the same views come back.
            testProxies.set({ groups: [] });
            TestClock.advance(400);
            verify(!views.visible);
            testProxies.set({ groups: [{ name: "G", all: members(["a"]) }] });
            TestClock.advance(400);
            compare(findByName(p, "proxyViews"), views);
            verify(views.visible);
            Motion.disableAnimations = true;
        }

        function test_whatAnEmptyPageSays(data) {
            auth.set(data.auth);
            const p = page({ groups: [] });
            const label = findByName(findByName(p, "noGroups"), "nullStatusLabel");
            compare(label.text, data.text);
            verify(label.visible);
            // The proxies' own picture, not the data one.
            const picture = (function find(i) { if (i.illustration !== undefined && i.objectName !== "noGroups") return i; for (let k = 0; k < i.children.length; ++k) { const r = find(i.children[k]); if (r) return r; } return null; })(findByName(p, "noGroups"));
            compare(Geometry.illustrationAsset(picture.illustration), "assets/images/empty/proxy.svg");
            compare(Geometry.illustrationShapeRole(picture.illustration), "tertiaryContainer");
            shown.width = 200;
            verify(label.width <= 200 - 48, "the sentence stays inside a narrow page: " + label.width);
            shown.width = 1000;
        }
    }

    TestCase {
        name: "ProviderItem"
        when: windowShown
        function init() { Motion.disableAnimations = true; testProxies.removeFiles() }
        function cleanupTestCase() { testProxies.removeFiles() }

        function providersPage(list) {
            const p = page({ groups: [{ name: "G", all: members(["a"]) }], providers: list });
            p.providersSheet.open();
            TestClock.advance(400);
            compare(p.providersSheet.slide, 1);
            return p;
        }
        function menuOf(p, name) {
            const item = findByName(p.providersSheet.panel, "provider:" + name);
            mouseClick(findByName(item, "providerMenu"));
            TestClock.advance(300);
            let list = null;
            tryVerify(() => (list = findByName(p.Window.contentItem, "providerMenuList")) !== null, 1000, "the menu opens");
            return list;
        }
        // Opens the provider's menu and chooses the entry; the menu closes on its own.
        function choose(p, name, entry) {
            mouseClick(findByName(menuOf(p, name), "menu:" + entry));
            TestClock.advance(300);
        }
        function entries(list) {
            return findAll(list, "menu:", []).map(e => e.objectName.slice(5)) }

        function test_menuEntries_data() {
            return [
                { tag: "http", p: { name: "P", vehicleType: "HTTP" }, entries: ["upload", "sync"] },
                { tag: "file", p: { name: "P", vehicleType: "File" }, entries: ["upload"] },
                { tag: "file with usage", p: { name: "P", vehicleType: "File", subscription: { upload: 1, download: 2, total: 100, expire: 0 } },
                  entries: ["upload", "subscriptionInfo"] },
                { tag: "usage without a total", p: { name: "P", vehicleType: "HTTP", subscription: { upload: 1, download: 2, total: 0, expire: 0 } },
                  entries: ["upload", "sync"] },
            ];
        }
        function test_menuEntries(data) {
            const p = providersPage([data.p]);
            const list = menuOf(p, "P");
            compare(entries(list), data.entries);
        }

        function test_chips_data() {
            const hour = new Date(Date.now() - 2 * 3600 * 1000 - 60000).toISOString();
            return [
                { tag: "time and proxies", p: { name: "P", type: "Proxy", count: 12, updateAt: hour }, chips: ["2 hours ago", "12 proxies"] },
                { tag: "one rule", p: { name: "P", type: "Rule", count: 1, updateAt: hour }, chips: ["2 hours ago", "1 rule"] },
                { tag: "epoch and no count", p: { name: "P", type: "Proxy", count: 0, updateAt: "1970-01-01T00:00:00Z" }, chips: [] },
                { tag: "other type has no count", p: { name: "P", type: "Script", count: 5 }, chips: [] },
            ];
        }
        function test_chips(data) {
            const p = providersPage([data.p]);
            const item = findByName(p.providersSheet.panel, "provider:P");
            compare(item.chips, data.chips);
            compare(findByName(item, "providerChips").visible, data.chips.length > 0);
        }

        function test_updatedText_data() {
            const now = Date.UTC(2026, 5, 1, 12, 0, 0);
            const ago = s => now - s * 1000;
            return [
                { tag: "seconds", at: ago(59), now: now, text: "Just now" },
                { tag: "a minute", at: ago(60), now: now, text: "1 minute ago" },
                { tag: "minutes", at: ago(59 * 60), now: now, text: "59 minutes ago" },
                { tag: "hours", at: ago(3 * 3600), now: now, text: "3 hours ago" },
                { tag: "days", at: ago(29 * 86400), now: now, text: "29 days ago" },
                { tag: "a month", at: ago(30 * 86400), now: now, text: "1 month ago" },
                { tag: "a year", at: ago(365 * 86400), now: now, text: "1 year ago" },
                { tag: "years", at: ago(800 * 86400), now: now, text: "2 years ago" },
                { tag: "1970", at: Date.UTC(1970, 5, 1), now: now, text: "Unknown" },
            ];
        }
        function test_updatedText(data) {
            compare(proxies.updatedText(data.at, data.now), data.text);
        }

        // An update that fails shows the core's error in a dialog; the groups are refreshed
        // either way, and the indicator stands in for the menu while the update runs.
        function test_update() {
            const p = providersPage([{ name: "P", vehicleType: "HTTP" }]);
            const list = menuOf(p, "P");
            const e = findByName(list, "menu:sync");
            mouseClick(e);
            compare(testProxies.calls, ["update P"]);
            testProxies.answer("");
            compare(testProxies.calls, ["update P", "updateGroups"]);
            verify(!p.tipDialog.opened);
            proxies.updateProvider("P");
            testProxies.answer("provider P: HTTP 404");
            compare(testProxies.calls, ["update P", "updateGroups", "update P", "updateGroups"]);
            tryCompare(p.tipDialog, "opened", true);
            compare(p.tipDialog.title, "Tip");
            compare(p.tipDialog.text, "provider P: HTTP 404");
            verify(onTop(p.tipDialog), "the tip opens above the providers sheet");
            // Its button has the keyboard, and its text starts where its title does.
            const confirm = findByName(p.tipDialog.contentItem, "tipConfirm");
            tryVerify(() => confirm.activeFocus, 1000, "the tip's button has the keyboard");
            const title = findByName(p.tipDialog.contentItem, "dialogTitle");
            const text = findByName(p.tipDialog.contentItem, "tipText");
            compare(text.mapToItem(null, text.leftPadding, 0).x, title.mapToItem(null, 0, 0).x);
            keyClick(Qt.Key_Return);
            tryCompare(p.tipDialog, "visible", false);
            verify(p.providersSheet.activeFocus, "the sheet has the keyboard again");
            // A file provider has no update.
            testProxies.set({ providers: [{ name: "F", vehicleType: "File" }] });
            proxies.updateProvider("F");
            compare(testProxies.calls, []);
        }

        function test_updatingReplacesTheMenu() {
            const p = providersPage([{ name: "P" }]);
            const item = () => findByName(p.providersSheet.panel, "provider:P");
            verify(findByName(item(), "providerMenu"));
            testProxies.set({ providers: [{ name: "P" }], updating: ["provider_P"] });
            TestClock.advance(300);
            verify(findByName(item(), "providerUpdating"));
            verify(!findByName(item(), "providerMenu"));
            // Also after a failed update the mark goes and the menu comes back.
            testProxies.set({ providers: [{ name: "P" }], updating: [] });
            TestClock.advance(300);
            verify(findByName(item(), "providerMenu"));
            verify(!findByName(item(), "providerUpdating"));
        }

        function test_sideLoad_data() {
            return [
                { tag: "loaded", bytes: "proxies: []\n", answer: "", stored: "proxies: []\n",
                  calls: ["pick /downloads", "sideLoad P proxies: []\n", "updateGroups"] },
                { tag: "core refuses", bytes: "proxies: [\n", answer: "yaml: line 2: did not find expected node content",
                  stored: "proxies: [\n",
                  calls: ["pick /downloads", "sideLoad P proxies: [\n",
                          "notice error yaml: line 2: did not find expected node content", "updateGroups"] },
                // Not UTF-8: refused before the provider's file is touched.
                { tag: "not utf-8", bytes: "ok\u00ff\u00fe", answer: null, stored: "old",
                  calls: ["pick /downloads", "notice error Invalid UTF-8 data at byte 2", "updateGroups"] },
                { tag: "truncated sequence", bytes: "ab\u00e2\u0082", answer: null, stored: "old",
                  calls: ["pick /downloads", "notice error Invalid UTF-8 data at byte 2", "updateGroups"] },
                { tag: "encoded surrogate", bytes: "\u00ed\u00a0\u0080", answer: null, stored: "old",
                  calls: ["pick /downloads", "notice error Invalid UTF-8 data at byte 0", "updateGroups"] },
                { tag: "nothing picked", bytes: null, answer: null, stored: "old",
                  calls: ["pick /downloads", "updateGroups"] },
            ];
        }
        function test_sideLoad(data) {
            const target = testProxies.writeFile("home/providers/p.yaml", "old");
            const p = providersPage([{ name: "P", vehicleType: "File", path: target }]);
            testProxies.pickedFile = data.bytes === null ? "" : testProxies.writeFile("picked.yaml", data.bytes);
            choose(p, "P", "upload");
            if (data.answer !== null) testProxies.answer(data.answer);
            compare(testProxies.calls, data.calls);
            compare(testProxies.readFile(target), data.stored);
        }

        function test_sideLoadCreatesTheProvidersFile() {
            const target = testProxies.writeFile("x", "") .replace(/x$/, "new/dir/p.yaml");
            testProxies.set({ providers: [{ name: "P", vehicleType: "File", path: target }] });
            testProxies.pickedFile = testProxies.writeFile("picked.yaml", "rules: []\n");
            proxies.sideLoadProvider("P");
            compare(testProxies.readFile(target), "rules: []\n");
            // Without a path nothing is written or sent; the groups are still refreshed.
            testProxies.set({ providers: [{ name: "Q", vehicleType: "File" }] });
            testProxies.pickedFile = testProxies.writeFile("picked.yaml", "rules: []\n");
            proxies.sideLoadProvider("Q");
            compare(testProxies.calls, ["pick /downloads", "updateGroups"]);
        }

        // The topmost layer of the popup layer at the dialog's centre: the dialog, not the sheet
        // it was opened from.
        function onTop(dialog) {
            const overlay = dialog.parent;
            const box = dialog.contentItem.parent;
            const c = box.mapToItem(overlay, box.width / 2, box.height / 2);
            let top = null;
            for (let i = 0; i < overlay.children.length; ++i) {
                const k = overlay.children[i];
                if (!k.visible || !k.contains(k.mapFromItem(overlay, c.x, c.y))) continue;
                if (!top || k.z >= top.z) top = k;
            }
            return top === box;
        }
        // Every entry of the menu fits in it, the longest ("Subscription info") included.
        function test_theMenuIsAsWideAsItsLongestEntry() {
            const p = providersPage([{ name: "P", vehicleType: "HTTP",
                                       subscription: { upload: 1, download: 2, total: 100, expire: 0 } }]);
            const list = menuOf(p, "P");
            const all = findAll(list, "menu:", []);
            verify(all.length >= 3);
            for (const e of all) {
                verify(e.implicitWidth <= e.width, e.objectName + ": " + e.implicitWidth + " in " + e.width);
                verify(e.mapToItem(list, e.width, 0).x <= list.width, e.objectName);
            }
            mouseClick(findByName(list, "menu:subscriptionInfo"));
            TestClock.advance(300);
            tryCompare(p.subscriptionDialog, "opened", true);
            p.subscriptionDialog.close();
            tryCompare(p.subscriptionDialog, "visible", false);
        }
        function test_subscriptionDialog() {
            const p = providersPage([{ name: "P", vehicleType: "File",
                                       subscription: { upload: 1048576, download: 524288, total: 10737418240, expire: 0 } }]);
            choose(p, "P", "subscriptionInfo");
            tryCompare(p.subscriptionDialog, "opened", true);
            compare(p.subscriptionDialog.title, "Subscription info");
            compare(p.subscriptionDialog.info.total, 10737418240);
            verify(p.providersSheet.opened);
            verify(onTop(p.subscriptionDialog), "the dialog opens above the providers sheet");
            p.subscriptionDialog.close();
        }
        // A dialog opened from the sheet has the keyboard while it is open and gives it back when
        // it closes, so Escape then closes the sheet.
        function test_aDialogFromTheSheetGivesTheKeyboardBack() {
            const p = providersPage([{ name: "P", vehicleType: "File",
                                       subscription: { upload: 1, download: 2, total: 100, expire: 0 } }]);
            verify(p.providersSheet.activeFocus, "the open sheet has the keyboard");
            choose(p, "P", "subscriptionInfo");
            tryCompare(p.subscriptionDialog, "opened", true);
            const confirm = findByName(p.subscriptionDialog.contentItem, "subscriptionConfirm");
            tryVerify(() => confirm.activeFocus, 1000, "the dialog's button has the keyboard");
            keyClick(Qt.Key_Escape);
            tryCompare(p.subscriptionDialog, "visible", false);
            verify(p.providersSheet.opened, "Escape closed only the dialog");
            keyClick(Qt.Key_Escape);
            TestClock.advance(300);
            verify(!p.providersSheet.opened, "the next Escape closes the sheet");
        }
        // The sheet's close button says "Close" in the program's language.
        function test_theCloseTooltipIsTheCataloguesText() {
            testShell.useChinese(true);
            const p = providersPage([{ name: "P", vehicleType: "File" }]);
            const close = iconButton(p.providersSheet.panel, "close");
            const text = close.tooltip;
            testShell.useChinese(false);
            verify(text !== "Close" && text !== "", "not the English text: " + text);
            compare(text, "关闭");
        }
        function iconButton(item, icon) {
            if (item.iconButton && item.iconName === icon) return item;
            for (let i = 0; i < item.children.length; ++i) {
                const r = iconButton(item.children[i], icon);
                if (r) return r;
            }
            return null;
        }
    }

    TestCase {
        name: "NodeBadge"
        when: windowShown
        function init() { Motion.disableAnimations = true }

        function test_activeProxyAndCountry_data() {
            const groups = [
                { name: "GLOBAL", all: members(["Direct", "🇺🇸 US-1"]) },
                { name: "Proxy", all: members(["Auto", "HK 01"]) },
                { name: "Auto", type: "URLTest", now: "Tokyo 2", all: members(["Tokyo 2", "SG 3"]) },
            ];
            return [
                { tag: "rule mode through a nested group", groups: groups, mode: "rule", selected: { Proxy: "Auto" },
                  node: "Tokyo 2", country: { flag: "🇯🇵", label: "日本" } },
                // An automatic group goes by the proxy it reports, not by a pinned one.
                { tag: "rule mode, pinned in the nested group", groups: groups, mode: "rule", selected: { Proxy: "Auto", Auto: "SG 3" },
                  node: "Tokyo 2", country: { flag: "🇯🇵", label: "日本" } },
                { tag: "rule mode, a plain member", groups: groups, mode: "rule", selected: { Proxy: "HK 01" },
                  node: "HK 01", country: { flag: "🇭🇰", label: "香港" } },
                { tag: "global mode", groups: groups, mode: "global", selected: { GLOBAL: "🇺🇸 US-1" },
                  node: "🇺🇸 US-1", country: { flag: "🇺🇸", label: "美国" } },
                { tag: "no country in the name", groups: groups, mode: "global", selected: { GLOBAL: "Direct" },
                  node: "Direct", country: undefined },
                { tag: "direct mode", groups: groups, mode: "direct", selected: {}, node: "", country: undefined },
            ];
        }
        function test_activeProxyAndCountry(data) {
            testProxies.set({ groups: data.groups, mode: data.mode, selected: data.selected });
            compare(proxies.nodeName, data.node);
            compare(proxies.nodeCountry, data.country);
            const dash = createTemporaryObject(dashC, root);
            waitForRendering(dash);
            const badge = findAll(dash, "nodeBadge", [])[0];
            compare(badge !== undefined, data.node !== "", "the badge shows only for a node");
            if (badge) {
                compare(badge.label, data.country ? data.country.label : "当前节点");
                compare(badge.Accessible.name, "当前节点国家：" + badge.label + "，节点：" + data.node);
            }
        }
    }
}
