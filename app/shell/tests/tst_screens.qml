import QtQuick
import QtTest
import Velora.Widgets
import Velora.Shell

Item {
    id: root
    width: 1200
    height: 800

    Component { id: gateC; AuthGate { width: 1200; height: 800 } }
    Component { id: progressC; CenteredProgress { width: 800; height: 600 } }
    Component { id: startC; StartButton {} }
    Component { id: homeC; HomePage {} }
    Component { id: dashC; DashboardView {} }
    Component { id: badgeC; NodeCountryBadge {} }
    Component { id: formC; SignInForm { width: 600; height: 700 } }
    Component { id: accountC; AccountView { width: 800; height: 700 } }

    function future(days) { return new Date(Date.now() + days * 86400000) }

    function findByName(item, name) {
        if (item.objectName === name) return item;
        for (let i = 0; i < item.children.length; ++i) {
            const r = findByName(item.children[i], name);
            if (r) return r;
        }
        return null;
    }
    function findType(item, pred) {
        if (pred(item)) return item;
        for (let i = 0; i < item.children.length; ++i) {
            const r = findType(item.children[i], pred);
            if (r) return r;
        }
        return null;
    }

    TestCase {
        name: "Gate"
        when: windowShown
        function init() { Motion.disableAnimations = true }

        function test_screenFollowsThePhase_data() {
            return [
                { tag: "initializing", state: { phase: "initializing" }, sync: "", screen: "progress" },
                { tag: "signed out", state: { phase: "signedOut" }, sync: "", screen: "signIn" },
                { tag: "authorized", state: { phase: "authorized", expiresAt: future(3) }, sync: "", screen: "home" },
                { tag: "pending", state: { phase: "pending" }, sync: "", screen: "home" },
                { tag: "blocked", state: { phase: "blocked" }, sync: "", screen: "home" },
                { tag: "sync failed", state: { phase: "authorized" }, sync: "HTTP 502", screen: "syncError" },
                // A failed preparation does not hide the sign-in form once signed out.
                { tag: "signed out after failure", state: { phase: "signedOut" }, sync: "HTTP 502", screen: "signIn" },
            ];
        }
        function test_screenFollowsThePhase(data) {
            auth.set(data.state);
            const gate = createTemporaryObject(gateC, root, { syncError: data.sync });
            compare(gate.screen, data.screen);
        }

        // A preparation of the same session (the account became authorized on the account page)
        // shows its progress and brings back the same home page, on the page it was on; a
        // sign-out drops it.
        function test_theHomePageOutlivesAPreparation() {
            auth.set({ phase: "blocked", username: "z" });
            const gate = createTemporaryObject(gateC, root, { width: 900, height: 700 });
            compare(gate.screen, "home");
            const home = findByName(gate, "home");
            verify(home);
            home.currentPage = "account";
            auth.set({ phase: "authorized", username: "z", expiresAt: future(3) });
            gate.preparing = true;
            compare(gate.screen, "progress");
            gate.preparing = false;
            compare(gate.screen, "home");
            compare(findByName(gate, "home"), home);
            compare(home.currentPage, "account");
            auth.set({ phase: "signedOut" });
            compare(gate.screen, "signIn");
            tryVerify(() => findByName(gate, "home") === null);
        }

        function test_signInCallsTheAccountWithTheTrimmedName() {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            const fields = [];
            (function walk(i) { if (i.label !== undefined && i.echoMode !== undefined) fields.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(form);
            verify(fields.length >= 3);
            fields[0].text = "  alice ";
            fields[1].text = " pw ";
            form.submit();
            compare(auth.calls, ["login alice  pw "]);
            form.registering = true;
            fields[2].text = " INV1 ";
            form.submit();
            compare(auth.calls, ["login alice  pw ", "register alice  pw  INV1"]);
        }

        function test_supportWithoutAnAccountAsksForAContact() {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            const button = findByName(form, "signInSupport");
            verify(button.visible);
            mouseClick(button);
            const dialog = form.support;
            verify(dialog);
            tryCompare(dialog, "opened", true);
            verify(dialog.needsContact);
            compare(auth.calls, ["support fetch"]);
            dialog.close();
            tryCompare(dialog, "visible", false);
        }

        // Each form says what it is for.
        function test_registerFormHasItsOwnSubtitle() {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            const has = (t) => !!findType(form, i => i.text === t && i.visible);
            verify(has("Sign in with your account to use the service."));
            form.registering = true;
            verify(has("Create an account with the invite code you were given."));
            verify(!has("Sign in with your account to use the service."));
        }

        // A sign-in failure stays with the sign-in form: the registration form opens without it,
        // and its own next failure shows.
        function test_aSignInErrorIsNotCarriedToTheRegistration() {
            auth.set({ phase: "signedOut", error: "INVALID_CREDENTIALS" });
            const form = createTemporaryObject(formC, root);
            compare(form.errorText, "Wrong user name or password.");
            form.registering = true;
            compare(form.errorText, "");
            findByName(form, "usernameField").text = "new";
            findByName(form, "passwordField").text = "pw";
            form.submit();
            auth.set({ phase: "signedOut", error: "INVALID_CREDENTIALS" });
            compare(form.errorText, "Wrong user name or password.");
            auth.set({ phase: "signedOut", error: "USERNAME_TAKEN" });
            verify(form.errorText !== "");
        }

        // The reset dialog opens with the cursor in the first field to fill, Enter walks the
        // fields and sends from the last one.
        function test_theResetDialogTakesTheKeyboard() {
            for (const name of ["", "alice"]) {
                auth.set({ phase: "signedOut" });
                auth.calls = [];
                const form = createTemporaryObject(formC, root);
                findByName(form, "usernameField").text = name;
                mouseClick(findByName(form, "forgotPassword"));
                const first = name === "" ? "resetUser" : "resetPassword";
                tryVerify(() => { const f = findType(form.Window.window.contentItem, i => i.objectName === first && i.activeFocus); return !!f; }, 3000, name);
                if (name === "") { keyClick("b"); keyClick(Qt.Key_Return); }
                keyClick("p"); keyClick(Qt.Key_Return);
                keyClick("p"); keyClick(Qt.Key_Return);
                compare(auth.calls, [name === "" ? "reset b p" : "reset alice p"]);
                keyClick(Qt.Key_Escape);
                tryVerify(() => !findType(form.Window.window.contentItem, i => i.objectName === "resetUser" && i.visible));
            }
        }

        // While the service is asked, the button says what is going on and a press sends nothing.
        function test_theButtonSaysItIsWaiting() {
            auth.set({ phase: "signedOut", busy: true });
            auth.calls = [];
            const form = createTemporaryObject(formC, root);
            findByName(form, "usernameField").text = "alice";
            findByName(form, "passwordField").text = "pw";
            const button = findByName(form, "signInButton");
            compare(button.text, "Signing in…");
            verify(button.enabled);
            mouseClick(button);
            form.submit();
            compare(auth.calls, []);
            form.registering = true;
            compare(button.text, "Creating the account…");
        }

        function test_anEmptyFormSendsNothing() {
            auth.set({ phase: "signedOut" });
            const form = createTemporaryObject(formC, root);
            form.submit();
            compare(auth.calls, []);
        }

        function test_theErrorIsTheReasonsText_data() {
            return [
                { tag: "credentials", error: "INVALID_CREDENTIALS", text: "Wrong user name or password." },
                { tag: "unknown code", error: "SOMETHING_NEW", text: "Choose a plan and complete payment to activate the service." },
                { tag: "offline grace is not an error", error: "OFFLINE_GRACE", text: "" },
                { tag: "none", error: "", text: "" },
            ];
        }
        function test_theErrorIsTheReasonsText(data) {
            auth.set({ phase: "signedOut", error: data.error });
            const form = createTemporaryObject(formC, root);
            compare(form.errorText, data.text);
        }
    }

    TestCase {
        name: "Progress"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function test_shownValueIsClamped_data() {
            return [
                { tag: "zero", p: 0, shown: 0.04, label: "4%" },
                { tag: "start", p: 0.08, shown: 0.08, label: "8%" },
                { tag: "half rounds up", p: 0.125, shown: 0.125, label: "13%" },
                { tag: "above one", p: 1.7, shown: 1, label: "100%" },
            ];
        }
        function test_shownValueIsClamped(data) {
            const p = createTemporaryObject(progressC, root, { progress: data.p });
            compare(p.shown, data.shown);
            compare(p.Accessible.description, data.label);
            compare(p.Accessible.name, "正在启动");
        }
    }

    TestCase {
        name: "StartButton"
        when: windowShown
        function test_enabledOnlyWithProfileAuthorizationAndTime_data() {
            return [
                { tag: "all", profile: true, running: false, state: { phase: "authorized", expiresAt: future(1) }, allowed: true, label: "Start" },
                { tag: "running", profile: true, running: true, state: { phase: "authorized", expiresAt: future(1) }, allowed: true, label: "Stop" },
                { tag: "no profile", profile: false, running: false, state: { phase: "authorized", expiresAt: future(1) }, allowed: false, label: "Purchase and activate a plan first" },
                { tag: "expired", profile: true, running: false, state: { phase: "authorized", expiresAt: future(-1) }, allowed: false, label: "Purchase and activate a plan first" },
                { tag: "no expiry", profile: true, running: false, state: { phase: "authorized" }, allowed: false, label: "Purchase and activate a plan first" },
                { tag: "pending", profile: true, running: false, state: { phase: "pending", expiresAt: future(1) }, allowed: false, label: "Purchase and activate a plan first" },
            ];
        }
        function test_enabledOnlyWithProfileAuthorizationAndTime(data) {
            auth.set(data.state);
            testShell.setRunning(data.running, data.profile);
            const b = createTemporaryObject(startC, root);
            compare(b.allowed, data.allowed);
            compare(b.label, data.label);
        }
    }

    TestCase {
        name: "Home"
        when: windowShown
        function init() { Motion.disableAnimations = true; auth.set({ phase: "authorized", expiresAt: future(2) }) }

        function test_sidebarOrBottomBarByWidth_data() {
            return [
                { tag: "desktop", w: 1200, side: 192, mobile: false },
                { tag: "laptop", w: 700, side: 192, mobile: false },
                { tag: "mobile edge", w: 600, side: 0, mobile: true },
                { tag: "narrow", w: 390, side: 0, mobile: true },
            ];
        }
        function test_sidebarOrBottomBarByWidth(data) {
            const home = createTemporaryObject(homeC, root, { width: data.w, height: 700 });
            compare(home.mobile, data.mobile);
            compare(home.sideWidth, data.side);
        }

        function named(item, name) {
            if (!item) return null;
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }

        // The sidebar and the bottom bar slide in and out over 300 ms when the layout changes;
        // the side width follows and settles at 0 or 192.
        function test_layoutChangeSlidesTheNavigation() {
            Motion.disableAnimations = false;
            const home = createTemporaryObject(homeC, root, { width: 1200, height: 700 });
            compare(home.sideWidth, 192);
            home.width = 500;
            compare(home.sideWidth, 192);  // nothing moved yet
            TestClock.advance(150);
            verify(home.sideWidth > 0 && home.sideWidth < 192, home.sideWidth);
            TestClock.advance(200);
            compare(home.sideWidth, 0);
            compare(named(home, "bottomBar").height, 80);
            compare(named(home, "pageArea").height, 700 - 80);
            home.width = 1200;
            TestClock.advance(350);
            compare(home.sideWidth, 192);
            compare(named(home, "pageArea").height, 700);
        }

        function test_pageChangeSlidesOnlyWhenNarrowAndAsked_data() {
            return [
                { tag: "narrow, setting on", w: 500, setting: true, slides: true },
                { tag: "narrow, setting off", w: 500, setting: false, slides: false },
                { tag: "wide", w: 1200, setting: true, slides: false },
            ];
        }
        function test_pageChangeSlidesOnlyWhenNarrowAndAsked(data) {
            Motion.disableAnimations = false;
            testShell.setAnimatePages(data.setting);
            const home = createTemporaryObject(homeC, root, { width: data.w, height: 700 });
            TestClock.advance(400);
            const strip = named(home, "pageStrip");
            const target = -2 * named(home, "pageArea").width;
            home.toPage("account");
            compare(strip.x === target, !data.slides);
            tryCompare(strip, "x", target);
            // A resize moves the strip with the width at once.
            home.width = data.w - 40;
            compare(strip.x, -2 * named(home, "pageArea").width);
            testShell.setAnimatePages(true);
        }

        // A page that is not shown takes no keyboard focus; choosing a page from the sidebar with
        // the keyboard leaves the focus on that destination.
        function test_keyboardInTheSidebar() {
            const home = createTemporaryObject(homeC, root, { width: 1200, height: 700 });
            verify(named(home, "dashboardPage").enabled);
            verify(!named(home, "proxiesPage").enabled);
            verify(!named(home, "accountPage").enabled);
            const sidebar = named(home, "sidebar");
            const destinations = [];
            (function walk(i) { if (i.isSelected !== undefined) destinations.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(sidebar);
            compare(destinations.length, 3);
            destinations[0].forceActiveFocus();
            keyClick(Qt.Key_Down);
            verify(destinations[1].activeFocus);
            compare(home.currentPage, "dashboard");  // moving focus does not choose
            keyClick(Qt.Key_Return);
            compare(home.currentPage, "proxies");
            verify(destinations[1].activeFocus);
            verify(named(home, "proxiesPage").enabled);
            verify(!named(home, "dashboardPage").enabled);
            keyClick(Qt.Key_Up);
            verify(destinations[0].activeFocus);
        }

        function test_keyboardInTheBottomBar() {
            const home = createTemporaryObject(homeC, root, { width: 500, height: 700 });
            const bar = named(home, "bottomBar");
            const items = [];
            (function walk(i) { if (i.selected !== undefined && i.activeFocusOnTab) items.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(bar);
            compare(items.length, 3);
            items[0].forceActiveFocus();
            keyClick(Qt.Key_Right);
            keyClick(Qt.Key_Right);
            verify(items[2].activeFocus);
            keyClick(Qt.Key_Right);  // the last stays
            verify(items[2].activeFocus);
            compare(home.currentPage, "dashboard");
            keyClick(Qt.Key_Space);
            compare(home.currentPage, "account");
            verify(items[2].activeFocus);
            keyClick(Qt.Key_Left);
            keyClick(Qt.Key_Return);
            compare(home.currentPage, "proxies");
            verify(items[1].activeFocus);
        }

        // Down on the last control of a page leaves the page for the navigation after it, not the
        // top of the page.
        function test_downOnTheLastControlLeavesThePage() {
            auth.set({ phase: "authorized", username: "alice", expiresAt: future(2) });
            const home = createTemporaryObject(homeC, root, { width: 500, height: 700 });
            home.toPage("account");
            const page = named(home, "accountPage");
            let last = null;
            tryVerify(() => {
                const buttons = [];
                (function walk(i) { if (i.kind !== undefined && i.visible && i.activeFocusOnTab) buttons.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(page);
                last = buttons.length ? buttons.reduce((a, b) => a.mapToItem(page, 0, 0).y >= b.mapToItem(page, 0, 0).y ? a : b) : null;
                return last !== null;
            });
            last.forceActiveFocus();
            verify(last.activeFocus);
            keyClick(Qt.Key_Down);
            const bar = named(home, "bottomBar");
            let inBar = false;
            for (let i = root.Window.activeFocusItem; i; i = i.parent) if (i === bar) inBar = true;
            verify(inBar, "focus went to " + root.Window.activeFocusItem);
        }

        function test_noPagesBeforeTheWindowHasASize() {
            const home = createTemporaryObject(homeC, root, { width: 0, height: 0 });
            verify(!home.visible);
        }

        function test_keptPagesSurviveAndTheDashboardIsMadeAgain() {
            const home = createTemporaryObject(homeC, root, { width: 1200, height: 700 });
            const pages = ["dashboardPage", "proxiesPage", "accountPage"].map(n => named(home, n));
            verify(pages[0].content !== null);
            compare(pages[1].content, null);  // made when first shown
            const firstDashboard = pages[0].content;
            home.toPage("proxies");
            verify(pages[1].content !== null);
            const proxies = pages[1].content;
            compare(pages[0].content, null);
            home.toPage("dashboard");
            verify(pages[0].content !== null);
            verify(pages[0].content !== firstDashboard);
            compare(pages[1].content, proxies);
            verify(!pages[1].visible);
        }
    }

    TestCase {
        name: "Dashboard"
        when: windowShown
        function test_speedCardAndAnnouncement_data() {
            return [
                { tag: "600", h: 600, card: 280 },
                { tag: "900", h: 900, card: 324 },
                { tag: "1200", h: 1200, card: 360 },
            ];
        }
        function test_speedCardAndAnnouncement(data) {
            auth.set({ phase: "authorized", expiresAt: future(2),
                       announcement: { title: "T", content: "C", endsAt: future(1) } });
            const d = createTemporaryObject(dashC, root, { width: 800, height: data.h });
            compare(d.cardHeight, data.card);
            const card = d.speedCard;
            compare(card.height, data.card);
            compare(card.y, 36);
            compare(card.x, 30);
            const announcement = d.announcementCard;
            verify(announcement.visible);
            compare(announcement.y, data.card + 54);
        }
        // A short window: the announcement lies below the fold, and the dashboard scrolls to it;
        // a tall one does not scroll.
        function test_aShortDashboardScrollsToTheAnnouncement() {
            auth.set({ phase: "authorized", expiresAt: future(2),
                       announcement: { title: "T", content: "A long notice. ".repeat(20), endsAt: future(1) } });
            const d = createTemporaryObject(dashC, root, { width: 700, height: 380 });
            const scroll = findByName(d, "dashboardScroll");
            const card = d.announcementCard;
            verify(card.visible);
            tryVerify(() => card.height > 60);
            verify(card.mapToItem(d, 0, 0).y + card.height > d.height, "below the fold at first " + card.y + " " + card.height + " " + d.height);
            verify(scroll.interactive);
            scroll.contentY = scroll.contentHeight - scroll.height;
            const y = card.mapToItem(d, 0, 0).y;
            verify(y >= 0 && y + card.height <= d.height, "in view once scrolled: " + y);
            const tall = createTemporaryObject(dashC, root, { width: 700, height: 1200 });
            verify(!findByName(tall, "dashboardScroll").interactive);
        }

        // The announcement goes when its end passes, on a dashboard that stays open.
        function test_announcementHidesAtItsEnd() {
            auth.set({ phase: "authorized", expiresAt: future(2),
                       announcement: { title: "T", content: "C", endsAt: new Date(Date.now() + 400) } });
            const d = createTemporaryObject(dashC, root, { width: 800, height: 900 });
            const announcement = d.announcementCard;
            verify(announcement.visible);
            tryVerify(() => !announcement.visible, 5000);
            // One without an end stays.
            auth.set({ phase: "authorized", expiresAt: future(2), announcement: { title: "U", content: "D" } });
            verify(announcement.visible);
        }
        function test_chartFollowsTheTraffic() {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            testShell.setTraffic([]);
            const d = createTemporaryObject(dashC, root, { width: 800, height: 900 });
            const card = d.speedCard;
            compare(card.points.length, 2);  // the flat line
            compare(card.points[1].y, 0);
            testShell.setTraffic([[100, 1436]]);
            compare(card.points.length, 2);  // one sample is not a line yet
            testShell.setTraffic([[100, 1436], [0, 2048], [1024, 0]]);
            compare(card.points.length, 3);
            compare(card.points[0].y, 1536);
            compare(shell.speedText, "↑ 1KB/s   ↓ 0B/s");
            testShell.setTraffic([]);
        }
        function test_noAnnouncementNoCard() {
            auth.set({ phase: "authorized", expiresAt: future(2) });
            const d = createTemporaryObject(dashC, root, { width: 800, height: 900 });
            verify(!d.announcementCard.visible);
        }
        function test_badgeWithoutCountry() {
            const b = createTemporaryObject(badgeC, root, { nodeName: "HK 01", country: null });
            compare(b.label, "当前节点");
            compare(b.Accessible.name, "当前节点国家：当前节点，节点：HK 01");
            const jp = createTemporaryObject(badgeC, root, { nodeName: "JP 03", country: { flag: "🇯🇵", label: "日本" } });
            compare(jp.Accessible.name, "当前节点国家：日本，节点：JP 03");
        }
    }

    TestCase {
        name: "Account"
        when: windowShown
        readonly property var plans: [
            { id: "a", name: "Monthly", durationDays: 30, priceCents: 1990 },
            { id: "b", name: "Whatever", durationDays: 180, priceCents: 1949 },
        ]
        function all(item, name) {
            const out = [];
            (function walk(i) { if (i.objectName === name) out.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(item);
            return out;
        }
        function cards(item) {
            const out = [];
            (function walk(i) { if (i.pressAction !== undefined && i.enterAnimation !== undefined) out.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(item);
            return out;
        }

        function test_plansSelectableByPhaseAndReason_data() {
            return [
                { tag: "authorized", phase: "authorized", reason: "", busy: false, pay: true, press: true },
                { tag: "pending", phase: "pending", reason: "ACCOUNT_PENDING", busy: false, pay: true, press: true },
                { tag: "expired", phase: "blocked", reason: "AUTHORIZATION_EXPIRED", busy: false, pay: true, press: true },
                { tag: "disabled", phase: "blocked", reason: "ACCOUNT_DISABLED", busy: false, pay: false, press: false },
                { tag: "busy", phase: "authorized", reason: "", busy: true, pay: true, press: false },
            ];
        }
        function test_plansSelectableByPhaseAndReason(data) {
            auth.set({ phase: data.phase, reason: data.reason, busy: data.busy, username: "x", plans: plans });
            const page = createTemporaryObject(accountC, root);
            const spy = createTemporaryObject(spyC, root, { target: page, signalName: "planChosen" });
            const c = cards(page);
            compare(c.length, 2);
            compare(all(page, "payRow")[0].visible, data.pay);
            compare(c[0].interactive, data.press);
            tryVerify(() => c[1].x > 0 || c[1].y > 0);  // the grid has laid its cards out
            mouseClick(c[0]);
            compare(spy.count, data.press ? 1 : 0);
            if (data.press) compare(spy.signalArguments[0][0].id, "a");
        }

        // A long snack text on a narrow page stays inside the page, wrapped, not cut.
        function test_aLongSnackStaysInsideThePage() {
            auth.set({ phase: "authorized", username: "x", plans: plans });
            const page = createTemporaryObject(accountC, root, { width: 360 });
            // Through the payment flow's snack, which shows it for 4 s.
            payment.snack("Payment confirmed. Your plan runs from now on; the new expiry shows after the next check.");
            const bar = findByName(page, "snackBar");
            tryVerify(() => bar.visible);
            const left = bar.mapToItem(page, 0, 0).x;
            verify(left >= 0 && left + bar.width <= page.width, "inside: " + left + " " + bar.width);
            const text = findByName(page, "snackText");
            verify(text.lineCount > 1);
            verify(text.height + 24 <= bar.height);
        }

        // A plan name longer than its card's line is not cut at one line.
        function test_aLongPlanNameTakesASecondLine() {
            auth.set({ phase: "authorized", username: "x",
                       plans: [{ id: "l", name: "Family plan for five devices with priority support and streaming", durationDays: 365, priceCents: 29900 }] });
            const page = createTemporaryObject(accountC, root, { width: 420 });
            const title = all(page, "planTitle")[0];
            tryVerify(() => title.width > 0);
            compare(title.lineCount, 2);
        }

        function test_planTexts() {
            auth.set({ phase: "authorized", username: "x", plans: plans });
            const page = createTemporaryObject(accountC, root);
            compare(all(page, "planTitle").map(t => t.text), ["Monthly", "6个月"]);
            compare(all(page, "price").map(t => t.text), ["¥20", "¥19"]);
        }

        function test_profileCard_data() {
            return [
                { tag: "active", state: { phase: "authorized", username: "bob" }, status: "Authorization active", avatar: "B", expiry: "—", referral: false, failure: "" },
                // The offline grace's marker in error is no failure to show in red.
                { tag: "offline", state: { phase: "authorized", offline: true, error: "OFFLINE_GRACE", username: "" , referralCode: "R1" }, status: "Offline grace active", avatar: "F", expiry: "—", referral: true, failure: "" },
                { tag: "blocked", state: { phase: "blocked", reason: "AUTHORIZATION_EXPIRED", error: "NETWORK_ERROR", username: "z" }, status: "Your plan has expired.", avatar: "Z", expiry: "—", referral: false, failure: "The service cannot be reached. Check the network." },
            // A session the service no longer knows: a new sign-in, offered, whatever the plan.
            { tag: "sessionEnded", state: { phase: "blocked", reason: "AUTHORIZATION_REQUIRED", username: "y", expiresAt: new Date(Date.UTC(2099, 5, 15, 12)) }, status: "The service no longer knows this session. Sign in again to go on.", avatar: "Y", expiry: "2099-06-15", referral: false, failure: "", signInAgain: true },
            ];
        }
        function test_profileCard(data) {
            auth.set(data.state);
            const page = createTemporaryObject(accountC, root);
            compare(page.statusText, data.status);
            compare(all(page, "expiry")[0].text, data.expiry);
            compare(all(page, "referral")[0].visible, data.referral);
            compare(shell.avatarLetter(auth.username), data.avatar);
            const failure = all(page, "accountError")[0];
            compare(failure.visible, data.failure !== "");
            if (data.failure !== "") compare(failure.text, data.failure);
            const again = all(page, "signInAgain")[0];
            compare(again.visible, data.signInAgain === true);
            compare(page.selectable, data.tag !== "sessionEnded");
            if (data.signInAgain) {
                auth.calls = [];
                mouseClick(again);
                compare(auth.calls, ["logout"]);
            }
        }
    }
    Component { id: spyC; SignalSpy {} }

    Column {
        id: noticeColumn
        Repeater {
            id: noticeRepeater
            model: notices
            delegate: NoticeCard { noticeModel: notices }
        }
    }

    TestCase {
        name: "Notices"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function cleanup() {
            // Let every notice time out and leave.
            TestClock.advance(60000);
            tryCompare(noticeRepeater, "count", 0);
        }
        function named(item, name) {
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }

        function test_iconByLevel_data() {
            return [
                { tag: "info", level: "info", icon: false },
                { tag: "success", level: "success", icon: true },
                { tag: "warning", level: "warning", icon: true },
                { tag: "error", level: "error", icon: true },
            ];
        }
        function test_iconByLevel(data) {
            notices.show("hello " + data.level, data.level);
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            compare(card.level, data.level);
            compare(named(card, "noticeIcon").visible, data.icon);
            verify(!named(card, "noticeAction").visible);
        }

        function test_longTextIsCutAfterThreeLines() {
            notices.show("word ".repeat(400), "info");
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            const text = named(card, "noticeText");
            verify(text.truncated);
            compare(text.lineCount, 3);
            verify(card.cardWidth <= 500);
        }
    }

    Component {
        id: dialogC
        Item {
            property alias dialog: d
            CommonDialog {
                id: d
                title: "Subscription info"
                content: Component { SubscriptionInfoDetailView { upload: 524288; download: 1048576; total: 0; expire: 0 } }
            }
        }
    }

    TestCase {
        name: "CommonDialog"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function named(item, name) {
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }
        function test_boxFollowsTheWindow_data() {
            return [
                { tag: "wide", w: 1200, h: 800, width: 300, maxHeight: 500 },
                { tag: "short", w: 1200, h: 320, width: 300, maxHeight: 280 },
                { tag: "narrow", w: 320, h: 800, width: 280, maxHeight: 500 },
            ];
        }
        function test_boxFollowsTheWindow(data) {
            const host = createTemporaryObject(dialogC, root, { width: data.w, height: data.h });
            host.dialog.open();
            tryCompare(host.dialog, "opened", true);
            compare(host.dialog.contentBox.width, data.width);
            verify(host.dialog.contentBox.height <= data.maxHeight);
            verify(host.dialog.height <= data.h);
        }
        function test_focusOnOpenAndEscapeCloses() {
            const host = createTemporaryObject(dialogC, root, { width: 1200, height: 800 });
            host.dialog.open();
            tryCompare(host.dialog, "opened", true);
            verify(host.dialog.activeFocus);
            keyClick(Qt.Key_Escape);
            tryCompare(host.dialog, "opened", false);
        }
        function test_subscriptionTexts() {
            const host = createTemporaryObject(dialogC, root, { width: 1200, height: 800 });
            host.dialog.open();
            tryCompare(host.dialog, "opened", true);
            const c = host.dialog.contentBox;
            tryVerify(() => named(c, "used") !== null);
            compare(named(c, "used").subtitle, "1.5MB");
            compare(named(c, "total").subtitle, "0B");
            compare(named(c, "expiry").title, "Never expires");
        }
    }

    Component {
        id: supportC
        Item {
            width: 1000; height: 700
            property alias dialog: d
            SupportDialog { id: d }
        }
    }

    TestCase {
        name: "SupportDialog"
        when: windowShown
        function init() { Motion.disableAnimations = true; auth.set({ phase: "authorized", username: "alice" }) }
        function cleanup() {
            TestClock.advance(60000);
            tryCompare(noticeRepeater, "count", 0);
        }
        function named(item, name) {
            if (!item) return null;
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }
        function opened(user) {
            const host = createTemporaryObject(supportC, root);
            host.dialog.openFor(user);
            tryCompare(host.dialog, "opened", true);
            return host.dialog;
        }

        function test_opensWithTheThreadAndTheCursorInTheFirstField_data() {
            return [
                { tag: "signed in", user: "alice", focused: "supportMessage", contact: false },
                { tag: "without an account", user: "", focused: "supportContact", contact: true },
            ];
        }
        function test_opensWithTheThreadAndTheCursorInTheFirstField(data) {
            const d = opened(data.user);
            compare(auth.calls, ["support fetch"]);
            const c = d.contentBox;
            compare(named(c, "supportContact").visible, data.contact);
            tryCompare(named(c, data.focused), "activeFocus", true);
            verify(named(c, "supportEmpty").visible);
            auth.answerSupport([{ mine: true, body: "my plan is missing" }, { mine: false, body: "we are on it" }]);
            compare(named(c, "supportThread").count, 2);
            verify(!named(c, "supportEmpty").visible);
            // The thread is asked for again every 60 s while the dialog is open, and not after.
            const refresh = d.refresh;
            compare(refresh.interval, 60000);
            verify(refresh.running);
            refresh.triggered();
            compare(auth.calls, ["support fetch", "support fetch"]);
            keyClick(Qt.Key_Escape);
            tryCompare(d, "opened", false);
            verify(!refresh.running);
        }

        // A thread taller than the dialog: a scroll bar shows, and the newest message and the
        // field below it are scrolled into view; the field keeps the keyboard in view.
        function test_aLongThreadScrollsToTheNewestAndTheField() {
            const host = createTemporaryObject(supportC, root);
            host.dialog.openFor("alice");
            tryCompare(host.dialog, "opened", true);
            const d = host.dialog;
            const area = d.contentBox;
            const many = [];
            for (let i = 0; i < 40; ++i) many.push({ mine: i % 2 === 0, body: "message " + i });
            auth.answerSupport(many);
            tryVerify(() => area.height > 100 && area.contentHeight > area.height + 100, 5000, "sizes " + area.height + " " + area.contentHeight);
            verify(named(area, "dialogScrollBar").visible);
            tryCompare(area, "contentY", area.contentHeight - area.height);
            const field = named(area, "supportMessage");
            const at = field.mapToItem(area, 0, 0).y;
            verify(at >= 0 && at + field.height <= area.height + 1, "the field is in view " + at + " " + field.height + " " + area.height + " " + area.contentY + " " + area.contentHeight);
            area.contentY = 0;
            field.forceActiveFocus();
            named(area, "supportEmpty").forceActiveFocus();
            field.forceActiveFocus();
            tryVerify(() => { const y = field.mapToItem(area, 0, 0).y; return y >= 0 && y + field.height <= area.height + 1; });
        }

        function test_whatIsSent_data() {
            return [
                { tag: "trimmed message", user: "alice", contact: "", message: "  help me  ", sent: "support send |help me" },
                { tag: "blank message", user: "alice", contact: "", message: "   ", sent: "" },
                { tag: "no account, no contact", user: "", contact: "  ", message: "hi", sent: "" },
                { tag: "no account, with contact", user: "", contact: " Bob ", message: " hi ", sent: "support send Bob|hi" },
            ];
        }
        function test_whatIsSent(data) {
            const d = opened(data.user);
            const c = d.contentBox;
            named(c, "supportContact").text = data.contact;
            named(c, "supportMessage").text = data.message;
            const button = named(d.contentItem, "supportSend");
            compare(button.enabled, data.sent !== "");
            d.send();
            compare(auth.calls, data.sent === "" ? ["support fetch"] : ["support fetch", data.sent]);
            if (data.sent === "") return;
            verify(!button.enabled);  // one send at a time
            auth.answerSupport([{ mine: true, body: data.message.trim() }]);
            compare(named(c, "supportMessage").text, "");  // the sent text leaves the field
            compare(named(c, "supportThread").count, 1);
        }

        function test_failuresAreNotices_data() {
            return [
                { tag: "load", op: "load", reason: "NETWORK_ERROR", text: "Could not load the support messages." },
                { tag: "send", op: "send", reason: "SUPPORT_SEND_FAILED", text: "Could not send the message." },
            ];
        }
        function test_failuresAreNotices(data) {
            const d = opened("alice");
            if (data.op === "send") { named(d.contentBox, "supportMessage").text = "hi"; d.send() }
            auth.failSupport(data.op, data.reason);
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            compare(card.level, "error");
            verify(named(card, "noticeText").text.startsWith(data.text));
            verify(data.op === "send" ? !d.sending : !d.loading);
            verify(d.opened);  // the dialog stays for another try
        }
    }

    Component { id: paymentC; PaymentDialogs {} }
    TestCase {
        name: "PaymentFailures"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        // Items, popups and the items inside popups.
        function find(o, name) {
            if (!o) return null;
            if (o.objectName === name) return o;
            const kids = [];
            if (o.data) for (let i = 0; i < o.data.length; ++i) kids.push(o.data[i]);
            if (o.contentItem && o.contentItem !== o) kids.push(o.contentItem);
            for (const k of kids) { const r = find(k, name); if (r) return r; }
            return null;
        }
        function pay(order) {
            auth.set({ phase: "authorized", username: "u" });
            const d = createTemporaryObject(paymentC, root);
            payment.start({ id: "p1", name: "Monthly", durationDays: 30, priceCents: 1990 });
            auth.answerOrder(order);
            return d;
        }
        function cancel(stage) {
            if (stage === "manual") payment.answerManual(false); else payment.dismissAutomatic();
            tryCompare(payment, "stage", "");
        }

        // No usable picture and no payment address: no QR and no save button, the failure text.
        function test_manualWithoutAPicture() {
            const d = pay({ orderNo: "Q1", paymentMode: "manual_qr", paymentQr: "data:image/png;base64,bm90IGEgcG5n" });
            compare(payment.stage, "manual");
            const dialog = find(d, "manualPayment");
            tryVerify(() => dialog.opened);
            tryVerify(() => find(dialog, "paymentQrMissing") !== null);
            verify(find(dialog, "paymentQrMissing").visible);
            compare(find(dialog, "paymentQrMissing").text, "Could not create or submit the order. Please try again.");
            verify(!find(dialog, "saveQr").visible);
            cancel("manual");
        }

        // A monitored order brings the text to scan, not a picture: the dialog draws its code and
        // shows the amount to pay (the order's own, else the plan's price), as the manual one does.
        function test_everyPaymentDialogShowsItsCodeAndAmount_data() {
            return [
                { tag: "monitored", order: { orderNo: "M1", paymentMode: "vmq_monitor", paymentQr: "wxp://f2f0-M1", payableCents: 1850 },
                  stage: "automatic", qr: "automaticQr", amount: "automaticAmount", text: "Monthly ¥19" },
                { tag: "manual", order: { orderNo: "Q2", paymentMode: "manual_qr", paymentQr: "ANY-TEXT-Q2" },
                  stage: "manual", qr: "paymentQr", amount: "manualAmount", text: "¥20" },
            ];
        }
        function test_everyPaymentDialogShowsItsCodeAndAmount(data) {
            const d = pay(data.order);
            compare(payment.stage, data.stage);
            const dialog = find(d, data.stage === "manual" ? "manualPayment" : "automaticPayment");
            tryVerify(() => dialog.opened);
            verify(payment.qrImage.startsWith("data:image/png;base64,"));
            tryVerify(() => find(dialog, data.qr) !== null && find(dialog, data.qr).paintedWidth > 100);
            const amount = find(dialog, data.amount);
            verify(amount && amount.visible);
            const shown = amount.text !== undefined ? amount.text : amount.value;
            verify(String(shown).indexOf(data.text) >= 0 || String(amount.value).indexOf(data.text) >= 0, shown);
            cancel(data.stage);
        }

        // The page of an automatic order did not open (the test's launcher refuses): the dialog
        // says so and offers the link, which tries again.
        function test_automaticPageThatDidNotOpen() {
            const d = pay({ orderNo: "A1", paymentMode: "alipay_page", paymentUrl: "https://pay.example/A1" });
            compare(payment.stage, "automatic");
            const dialog = find(d, "automaticPayment");
            tryVerify(() => dialog.opened);
            tryVerify(() => payment.launchFailed);
            const failed = find(dialog, "paymentLaunchFailedText");
            verify(failed.visible);
            const link = find(dialog, "openPaymentPage");
            verify(link.visible);
            compare(link.text, "Open the payment page");
            const spy = createTemporaryObject(spyC, root, { target: payment, signalName: "snack" });
            waitForRendering(link);
            mousePress(link);
            mouseRelease(link);
            compare(spy.count, 1, "opened again, and refused again");
            compare(spy.signalArguments[0][0], "paymentLaunchFailed");
            cancel("automatic");
        }
    }
}
