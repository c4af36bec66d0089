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
    Component { id: initErrorC; InitErrorScreen { width: 800; height: 600 } }
    Component { id: headerC; WindowHeader { width: 800 } }
    Component { id: settingC; ProxiesSetting { width: 360 } }
    Component { id: syncErrorC; SyncError { width: 800; height: 600; text: "HTTP 502" } }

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

        // After a log-out the form starts with the user name of the run, the cursor in it.
        function test_theFormKeepsTheUserNameOfTheRun() {
            auth.set({ phase: "authorized", username: "zoe" });
            auth.set({ phase: "signedOut", username: "" });
            const form = createTemporaryObject(formC, root);
            compare(findByName(form, "usernameField").text, "zoe");
            tryVerify(() => findByName(form, "usernameField").activeFocus);
        }

        // The reset dialog opens without the sign-in's failure; a failure of the reset it sent
        // shows.
        function test_theResetDialogOpensWithoutTheSignInError() {
            auth.set({ phase: "signedOut", error: "INVALID_CREDENTIALS" });
            auth.calls = [];
            const form = createTemporaryObject(formC, root);
            findByName(form, "usernameField").text = "alice";
            mouseClick(findByName(form, "forgotPassword"));
            const error = () => findType(form.Window.window.contentItem, i => i.objectName === "resetError");
            tryVerify(() => !!error());
            verify(!error().visible, error().text);
            keyClick("p"); keyClick(Qt.Key_Return);
            keyClick("p"); keyClick(Qt.Key_Return);
            compare(auth.calls, ["reset alice p"]);
            auth.set({ phase: "signedOut", error: "INVALID_CREDENTIALS" });
            tryVerify(() => error().visible);
            keyClick(Qt.Key_Escape);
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

        // Only the selected destination wears the selected look; it moves to a newly chosen one
        // over 180 ms, partly shown halfway.
        function test_theSelectedLookFollowsTheChoice() {
            Motion.disableAnimations = false;
            const home = createTemporaryObject(homeC, root, { width: 1200, height: 700 });
            const looks = [];
            (function walk(i) { if (i.objectName === "selectedDecoration") looks.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(named(home, "sidebar"));
            compare(looks.length, 3);
            compare(looks.map(l => l.opacity), [1, 0, 0]);
            compare(looks.map(l => l.visible), [true, false, false]);
            home.toPage("account");
            TestClock.advance(90);
            verify(looks[2].opacity > 0.5 && looks[2].opacity < 1, "coming " + looks[2].opacity);
            verify(looks[0].opacity > 0 && looks[0].opacity < 0.5, "going " + looks[0].opacity);
            TestClock.advance(100);
            compare(looks.map(l => l.opacity), [0, 0, 1]);
        }

        // The rail's connector: one translucent line between each two icons, on their centre
        // line, touching neither.
        function test_theConnectorLinksTheIcons() {
            const home = createTemporaryObject(homeC, root, { width: 1200, height: 700 });
            const sidebar = named(home, "sidebar");
            const icons = [], links = [];
            (function walk(i) {
                if (i.objectName === "destinationIcon") icons.push(i);
                if (i.objectName === "connector") links.push(i);
                for (let k = 0; k < i.children.length; ++k) walk(i.children[k]);
            })(sidebar);
            compare(icons.length, 3);
            compare(links.length, 2);
            for (let k = 0; k < links.length; ++k) {
                const link = links[k].mapToItem(sidebar, 0, 0);
                const above = icons[k].mapToItem(sidebar, 0, 0), below = icons[k + 1].mapToItem(sidebar, 0, 0);
                verify(links[k].visible && links[k].height > 0);
                compare(link.x + links[k].width / 2, above.x + icons[k].width / 2);
                verify(link.y > above.y + icons[k].height, "starts below icon " + k);
                verify(link.y + links[k].height < below.y, "ends above icon " + (k + 1));
            }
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

        // The pages' icons, in the sidebar and in the bottom bar: the dashboard's tiles, the
        // proxies' shield with its tick, the account's article.
        function test_navigationIcons_data() {
            return [
                { tag: "sidebar", w: 1200, bar: "sidebar", size: 27 },
                { tag: "bottom bar", w: 500, bar: "bottomBar", size: 24 },
            ];
        }
        function test_navigationIcons(data) {
            const home = createTemporaryObject(homeC, root, { width: data.w, height: 700 });
            const icons = [];
            (function walk(i) { if (i.objectName === "destinationIcon") icons.push(i); for (let k = 0; k < i.children.length; ++k) walk(i.children[k]); })(named(home, data.bar));
            compare(icons.map(i => i.name), ["dashboard", "verifiedUser", "article"]);
            compare(icons.map(i => i.size), [data.size, data.size, data.size]);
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
        name: "InitError"
        when: windowShown
        // "Copy Details" is an extended button with the copy icon; it copies both parts under
        // their headers, also when the error's text is empty.
        function test_copyDetails_data() {
            return [
                { tag: "error", failure: "Migration failed", stack: "#0 main", copied: "=== ERROR ===\nMigration failed\n\n=== STACK TRACE ===\n#0 main" },
                { tag: "empty error", failure: "", stack: "#0 main", copied: "=== ERROR ===\n\n\n=== STACK TRACE ===\n#0 main" },
            ];
        }
        function test_copyDetails(data) {
            const page = createTemporaryObject(initErrorC, root, { failure: data.failure, stackTrace: data.stack });
            const button = findByName(page, "copyDetails");
            const icon = findByName(button, "copyIcon");
            verify(icon && icon.visible, "the button shows the copy icon");
            compare(icon.name, "copy");
            mouseClick(button);
            compare(testShell.clipboardText(), data.copied);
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

        // A running refresh shows on its button, and another press sends nothing more.
        function test_aRunningRefreshShowsOnItsButton() {
            auth.set({ phase: "authorized", username: "x", plans: plans });
            const page = createTemporaryObject(accountC, root);
            const refresh = all(page, "refresh")[0];
            const loading = all(refresh, "buttonLoading")[0];
            verify(!loading.visible);
            mouseClick(refresh);
            compare(auth.calls, ["refresh"]);
            auth.set({ phase: "authorized", username: "x", plans: plans, refreshing: true });
            verify(loading.visible, "the button shows the refresh running");
            verify(all(refresh, "label")[0].visible);
            mouseClick(refresh);
            compare(auth.calls, [], "no second refresh while one runs");
            auth.set({ phase: "authorized", username: "x", plans: plans });
            verify(!loading.visible);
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

    Component { id: focusHolderC; Item { width: 10; height: 10; activeFocusOnTab: true } }
    Column {
        id: noticeColumn
        Repeater {
            id: noticeRepeater
            model: notices
            delegate: NoticeCard { noticeModel: notices }
        }
    }

    TestCase {
        name: "ScrollBars"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function named(item, name) {
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }
        // Every page and sheet that scrolls shows the 6 thick draggable bar once its content is
        // taller than the page, and none while it fits.
        function test_aPageThatScrollsShowsItsBar_data() {
            const plans = [1, 2, 3, 4, 5, 6].map(i => ({ id: "p" + i, name: "Plan " + i, durationDays: 30 * i, priceCents: 990 * i }));
            return [
                { tag: "account", c: accountC, bar: "accountScrollBar", short: 300, tall: 3000,
                  state: { phase: "authorized", username: "alice", expiresAt: future(3), plans: plans } },
                { tag: "sign in", c: formC, bar: "signInScrollBar", short: 300, tall: 3000, state: { phase: "signedOut" } },
                { tag: "init error", c: initErrorC, bar: "initErrorScrollBar", short: 300, tall: 3000,
                  props: { failure: "Migration failed", stackTrace: "#0 main\n".repeat(40) } },
                { tag: "proxies settings", c: settingC, bar: "settingsScrollBar", short: 200, tall: 3000 },
            ];
        }
        function test_aPageThatScrollsShowsItsBar(data) {
            auth.set(data.state || {});
            const page = createTemporaryObject(data.c, root, Object.assign({ height: data.short }, data.props || {}));
            const bar = named(page, data.bar);
            verify(bar, "the page has a bar");
            tryVerify(() => bar.visible, 1000, "shown on a short page");
            compare(bar.width, 6);
            verify(bar.interactive);
            page.height = data.tall;
            tryVerify(() => !bar.visible, 1000, "hidden while everything fits");
        }
    }

    TestCase {
        name: "SyncError"
        when: windowShown
        function init() { Motion.disableAnimations = true; auth.set({ phase: "authorized", username: "bob" }) }
        function named(item, name) {
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }
        // The sync-problem mark (arrows around an exclamation mark), 48, in the error colour.
        function test_theSyncProblemMark() {
            const page = createTemporaryObject(syncErrorC, root);
            const icon = named(page, "syncProblemIcon");
            verify(icon && icon.visible);
            compare(icon.name, "syncProblem");
            compare(icon.size, 48);
            verify(Qt.colorEqual(icon.color, Theme.error));
        }

        // The screen's support button opens the conversation over the window for the user.
        function test_supportOpensTheConversation() {
            const page = createTemporaryObject(syncErrorC, root);
            mouseClick(named(page, "syncSupport"));
            const d = page.support;
            tryCompare(d, "opened", true);
            compare(d.username, "bob");
            verify(String(d.parent).startsWith("QQuickOverlay"), "shown over the window, not inside the page: " + d.parent);
            compare(auth.calls, ["support fetch"]);
            d.close();
            tryCompare(d, "visible", false);
        }
    }

    TestCase {
        name: "WindowHeader"
        when: windowShown
        function cleanup() { testShell.setCaption(false, false, false); testShell.clearCalls() }
        function named(item, name) {
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }

        // The buttons follow the caption state the window manager reports; full screen is asked
        // before maximized.
        function test_buttonsFollowTheCaptionState_data() {
            return [
                { tag: "normal", pinned: false, maximized: false, full: false,
                  pin: "pin", pinTip: "Pin window", glyph: "maximize", tip: "Maximize" },
                { tag: "maximized", pinned: false, maximized: true, full: false,
                  pin: "pin", pinTip: "Pin window", glyph: "restore", tip: "Restore down" },
                { tag: "full screen", pinned: false, maximized: false, full: true,
                  pin: "pin", pinTip: "Pin window", glyph: "restore", tip: "Exit full screen" },
                { tag: "full screen from maximized", pinned: false, maximized: true, full: true,
                  pin: "pin", pinTip: "Pin window", glyph: "restore", tip: "Exit full screen" },
                { tag: "pinned", pinned: true, maximized: false, full: false,
                  pin: "pinned", pinTip: "Unpin window", glyph: "maximize", tip: "Maximize" },
            ];
        }
        function test_buttonsFollowTheCaptionState(data) {
            const header = createTemporaryObject(headerC, root);
            testShell.setCaption(data.pinned, data.maximized, data.full);
            const pin = named(header, "captionPin");
            const max = named(header, "captionMaximize");
            compare(pin.glyph, data.pin);
            compare(pin.tip, data.pinTip);
            compare(pin.width, 32);
            // The pin is a round button; the others are square.
            compare(named(pin, "captionOverlay").radius, 16);
            compare(named(max, "captionOverlay").radius, 0);
            compare(max.glyph, data.glyph);
            compare(max.tip, data.tip);
            compare(max.width, 46);
            compare(max.height, 32);
            testShell.clearCalls();
            mouseClick(max);
            compare(testShell.calls, ["toggleMaximized"]);
        }
    }

    TestCase {
        name: "Notices"
        when: windowShown
        function init() { Motion.disableAnimations = true }
        function cleanup() {
            // Let every notice time out, dismiss those that stay, and let them all leave.
            TestClock.advance(60000);
            for (let i = noticeRepeater.count - 1; i >= 0; --i) {
                const c = noticeRepeater.itemAt(i);
                if (c && c.shown) notices.cancel(c.noticeId, true);
            }
            tryCompare(noticeRepeater, "count", 0);
        }
        function named(item, name) {
            if (item.objectName === name) return item;
            for (let k = 0; k < item.children.length; ++k) { const r = named(item.children[k], name); if (r) return r; }
            return null;
        }

        // The card, its text and its icon take the colours of the level; only an error notice
        // has colours of its own for all three.
        function test_iconByLevel_data() {
            return [
                { tag: "info", level: "info", icon: false, name: "", card: Theme.surfaceContainerHigh,
                  text: Theme.onSurfaceVariant, iconColor: Theme.onSurfaceVariant },
                { tag: "success", level: "success", icon: true, name: "checkCircle", card: Theme.surfaceContainerHigh,
                  text: Theme.onSurfaceVariant, iconColor: Theme.primary },
                { tag: "warning", level: "warning", icon: true, name: "warning", card: Theme.surfaceContainerHigh,
                  text: Theme.onSurfaceVariant, iconColor: Theme.tertiary },
                { tag: "error", level: "error", icon: true, name: "errorOutline", card: Theme.errorContainer,
                  text: Theme.onErrorContainer, iconColor: Theme.onErrorContainer },
            ];
        }
        function test_iconByLevel(data) {
            notices.show("hello " + data.level, data.level);
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            compare(card.level, data.level);
            const icon = named(card, "noticeIcon");
            compare(icon.visible, data.icon);
            // An error is an exclamation mark in a circle, not a cross.
            compare(icon.visible ? icon.name : "", data.name);
            verify(!named(card, "noticeAction").visible);
            const text = named(card, "noticeText");
            verify(Qt.colorEqual(text.parent.parent.color, data.card), "card colour " + text.parent.parent.color);
            verify(Qt.colorEqual(text.color, data.text), "text colour " + text.color);
            verify(Qt.colorEqual(icon.color, data.iconColor), "icon colour " + icon.color);
            verify(!Qt.colorEqual(data.text, Theme.onSurface));
            // It floats: a shadow lies under the card and shows below its lower edge.
            const surface = named(card, "noticeSurface"), shadow = named(card, "noticeShadow");
            verify(shadow && shadow.visible, "a shadow");
            const low = shadow.childrenRect.y + shadow.childrenRect.height;
            verify(shadow.y + low > surface.y + surface.height, "below the card: " + low);
            verify(shadow.y + low <= card.height, "inside the card's spacing");
        }

        // A slow drag goes when released past 40 % of the card's width, and snaps back short of
        // it; the timers pause while it is dragged.
        function test_swipeGoesPastFortyPercent_data() {
            return [
                { tag: "35 % snaps back", fraction: 0.35, goes: false },
                { tag: "45 % goes", fraction: 0.45, goes: true },
                { tag: "45 % to the left goes", fraction: -0.45, goes: true },
            ];
        }
        function test_swipeGoesPastFortyPercent(data) {
            notices.show("swipe me " + data.tag, "info");
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            const w = card.cardWidth;
            const x0 = 8 + w / 2, y0 = card.height / 2;
            mousePress(card, x0, y0);
            // 4 px every 20 ms: 200 px/s, far below a fling.
            const steps = Math.ceil(Math.abs(data.fraction) * w / 4);
            for (let i = 1; i <= steps; ++i)
                mouseMove(card, x0 + Math.sign(data.fraction) * Math.min(i * 4, Math.abs(data.fraction) * w), y0, 20);
            mouseRelease(card, x0 + data.fraction * w, y0, Qt.LeftButton, Qt.NoModifier, 20);
            TestClock.advance(500);
            if (data.goes) {
                tryCompare(noticeRepeater, "count", 0);
            } else {
                compare(noticeRepeater.count, 1);
                verify(card.shown, "still shown");
                // Back at rest, its timer runs again and it leaves in its own time.
                tryCompare(named(card, "noticeSurface"), "x", 8);
                verify(card.shown, "still shown at rest");
                TestClock.advance(60000);
                tryCompare(noticeRepeater, "count", 0);
            }
        }

        // A quick flick goes even short of 40 %, the way it moved; a slow one of the same length
        // snaps back (above).
        function test_aFlingGoes() {
            notices.show("fling me ".repeat(20), "info");
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            const w = card.cardWidth;
            const x0 = 8 + w / 2, y0 = card.height / 2;
            mousePress(card, x0, y0);
            // 10 px every 5 ms: 2000 px/s.
            for (let i = 1; i <= 5; ++i) mouseMove(card, x0 + i * 10, y0, 5);
            mouseRelease(card, x0 + 50, y0, Qt.LeftButton, Qt.NoModifier, 5);
            verify(50 < 0.4 * w, "short of the distance: " + w);
            TestClock.advance(500);
            tryCompare(noticeRepeater, "count", 0);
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

        // A text cut at three lines opens in place to its whole text, which the user can select
        // and copy; the opened card stays however long it is left, hands the keyboard back, and
        // still goes with a swipe. A long text stays by itself; a shorter one that is cut (a
        // hundred wide signs) stays once opened.
        function test_aCutTextOpensInFullAndStays_data() {
            return [
                { tag: "a folder to copy, opened with a tap", open: "tap", level: "error", staysClosed: true,
                  text: "The profile could not be written to /home/user/.local/share/Velora/profiles/"
                        + "2f9c1e7a-5b3d-4c8e-9a61-0d2b7e4f8c15/providers/subscription.yaml because the "
                        + "disk is full. Free some space there, then update the profile again." },
                { tag: "a hundred signs, opened with the button", open: "button", level: "warning", staysClosed: false,
                  text: "配置文件".repeat(25) },
            ];
        }
        function test_aCutTextOpensInFullAndStays(data) {
            const holder = createTemporaryObject(focusHolderC, root);
            holder.forceActiveFocus();
            notices.show(data.text, data.level);
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            const cut = named(card, "noticeText"), full = named(card, "noticeFullText");
            const scroll = named(card, "noticeScroll"), button = named(card, "noticeExpand");
            verify(cut.truncated, "cut at three lines");
            compare(cut.lineCount, 3);
            verify(button.visible);
            compare(button.tooltip, "Expand");
            verify(!full.visible);
            if (data.staysClosed) {
                TestClock.advance(60000);
                verify(card.shown, "a long notice does not time out");
            }
            const closedHeight = card.height;
            mouseClick(data.open === "tap" ? cut : button);
            verify(card.expanded);
            verify(full.visible && !cut.visible);
            compare(full.text, data.text);
            // Laid out at the card's text width, all of it is in view, and the card grew to hold it.
            tryVerify(() => full.lineCount > 3, 1000, "lines: " + full.lineCount);
            compare(scroll.height, full.implicitHeight);
            verify(card.height > closedHeight, card.height + " after " + closedHeight);
            compare(button.tooltip, "Collapse");
            verify(holder.activeFocus, "opening leaves the keyboard where it was");
            TestClock.advance(60000);
            compare(noticeRepeater.count, 1);
            verify(card.shown, "an opened notice does not time out");

            // A drag over the text selects it rather than moving the card; the keyboard's
            // select-all and copy take the whole text.
            mouseDrag(full, 4, 16, 120, 0);
            verify(full.selectedText.length > 0, "a drag selects");
            verify(card.shown);
            compare(named(card, "noticeSurface").x, 8);
            verify(full.activeFocus);
            keyClick(Qt.Key_A, Qt.ControlModifier);
            compare(full.selectedText, data.text);
            keyClick(Qt.Key_C, Qt.ControlModifier);
            compare(testShell.clipboardText(), data.text);
            keyClick(Qt.Key_Escape);
            verify(holder.activeFocus, "Escape hands the keyboard back");

            // A swipe from the card's edge still takes it away.
            const w = card.cardWidth, x0 = 8 + 4, y0 = card.height / 2;
            mousePress(card, x0, y0);
            for (let i = 1; i * 4 <= 0.45 * w; ++i) mouseMove(card, x0 + i * 4, y0, 20);
            mouseRelease(card, x0 + 0.45 * w, y0, Qt.LeftButton, Qt.NoModifier, 20);
            TestClock.advance(500);
            tryCompare(noticeRepeater, "count", 0);
        }

        // Closing an opened card shows the three lines again; it still stays until dismissed.
        function test_anOpenedCardCloses() {
            notices.show("word ".repeat(60), "info");
            tryCompare(noticeRepeater, "count", 1);
            const card = noticeRepeater.itemAt(0);
            const button = named(card, "noticeExpand");
            mouseClick(named(card, "noticeText"));
            verify(card.expanded);
            tryVerify(() => named(card, "noticeFullText").lineCount > 3);
            const openHeight = card.height;
            mouseClick(button);
            verify(!card.expanded);
            verify(named(card, "noticeText").visible && !named(card, "noticeFullText").visible);
            tryVerify(() => card.height < openHeight, 1000, card.height + " after " + openHeight);
            compare(named(card, "noticeText").lineCount, 3);
            compare(button.tooltip, "Expand");
            TestClock.advance(60000);
            verify(card.shown);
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

        // The back action closes the dialog, as Escape does.
        function test_backClosesTheDialog() {
            const d = opened("alice");
            keyClick(Qt.Key_Back);
            tryCompare(d, "visible", false);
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
            // The contact name went with the first message: it cannot be changed any more, and
            // a next message needs none.
            if (data.user !== "") return;
            verify(!named(c, "supportContact").enabled);
            named(c, "supportContact").text = "";
            named(c, "supportMessage").text = "again";
            verify(button.enabled);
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

        // The manual dialog shows what is paid before the picture, and a content that scrolls
        // keeps its values clear of the scroll bar.
        function test_manualDetailsComeBeforeThePicture() {
            const d = pay({ orderNo: "Q3", paymentMode: "manual_qr", paymentQr: "ANY-TEXT-Q3" });
            const dialog = find(d, "manualPayment");
            tryVerify(() => dialog.opened);
            const area = find(dialog, "dialogContent");
            const amount = find(dialog, "manualAmount"), qr = find(dialog, "paymentQr");
            verify(amount && qr);
            const y = item => item.mapToItem(area.contentItem, 0, 0).y;
            tryVerify(() => qr.parent.height > 0 && y(amount) + amount.height <= y(qr.parent), 5000,
                      "amount " + y(amount) + ", picture " + y(qr.parent));
            const bar = find(dialog, "dialogScrollBar");
            if (area.contentHeight > area.height) {
                verify(amount.mapToItem(area, amount.width, 0).x <= bar.x);
            }
            cancel("manual");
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
