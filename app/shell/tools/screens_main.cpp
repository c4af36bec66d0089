// VeloraScreens: one screen of the application in a window, with a fixed account and shell state,
// for screenshots and for looking at a screen without an account service.
//   --screen
//   signIn|signInError|register|progress|syncError|dashboard|dashboardOff|account|accountRefreshing|accountBlocked|accountSessionEnded|proxiesBlocked|paymentManual|paymentAutomatic|notices|noticesExpanded|subscriptionInfo|initError|
//   proxies|proxiesList|proxiesSettings|proxiesSettingsNotice|proxiesSettingsChanged|providers|providersTip|providersResized
//   --size WxH   --screenshot FILE   --locale NAME
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QTranslator>
#include <cstdio>

#include "app/shell/auth_view.h"
#include "app/shell/gate.h"
#include "app/shell/notices.h"
#include "app/shell/payment_flow.h"
#include "app/shell/proxies_bridge.h"
#include "app/shell/shell_bridge.h"
#include "app/widgets/environment.h"
#include "app/widgets/kit.h"

// Names the QML modules' plugins so that a static build links them in; Main.qml and the dialog
// below import from these modules.
Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Velora_ShellPlugin)

namespace {

// An account whose state is plain fields that main fills in. Nothing here emits changed(), so a
// field the screens read has to be set before Main.qml is loaded; a later write would not reach
// bindings already evaluated.
class FixedAuthView final : public velora::ui::AuthView {
 public:
  bool refreshing_ = false;
  QString phase_ = "signedOut", username_, error_;
  QDateTime expiresAt_;
  QVariantMap announcement_;
  QVariantList plans_;
  QString referral_, reasonCode_;
  QString phase() const override { return phase_; }
  QString username() const override { return username_; }
  QDateTime expiresAt() const override { return expiresAt_; }
  QString reason() const override { return reasonCode_; }
  QString error() const override { return error_; }
  bool busy() const override { return false; }
  bool refreshing() const override { return refreshing_; }
  QVariantMap announcement() const override { return announcement_; }
  bool offline() const override { return false; }
  QString referralCode() const override { return referral_; }
  QVariantList plans() const override { return plans_; }
  void refresh() override {}
  void logout() override {}
  QVariantMap nextOrder;
  // Answers inside the call with whatever nextOrder holds, so nextOrder has to be filled before
  // anything asks for an order.
  void createPaymentOrder(const QString&) override { emit orderCreated(nextOrder); }
  void checkPayment(const QString& o) override { emit paymentChecked(o, false); }
  void submitPayment(const QString& o) override { emit paymentSubmitted(o, false); }
  void watchPayment(const QString&) override {}
  void fetchSupportMessages() override {
    // The thread is fixed: sending a message brings back these same two, without the text just
    // sent.
    emit supportMessages(
        {QVariantMap{{"mine", true}, {"body", "My plan does not show after paying."}},
         QVariantMap{{"mine", false}, {"body", "Thanks, we are checking your order now."}}});
  }
  void sendSupportMessage(const QString&, const QString&) override { fetchSupportMessages(); }
  void login(const QString&, const QString&) override {}
  void registerAccount(const QString&, const QString&, const QString&) override {}
  void resetPassword(const QString&, const QString&) override { emit resetFinished(false); }
};

// A profile's groups as the core reports them, with a spread of delays: fast, slow, failed,
// untested and under way.
velora::ui::ProxiesBridge::Inputs fixedProxies(bool list) {
  using namespace velora;
  ui::ProxiesBridge::Inputs in;
  const std::string url = "http://delay.test.invalid/";
  in.appTestUrl = url;
  // Members get one common type and no current choice of their own. The vector is taken by value
  // so that its names can be moved out while the caller's node list stays whole for the next
  // group.
  auto group = [](std::string name, models::GroupType type, std::vector<std::string> members) {
    models::Group g;
    g.name = std::move(name);
    g.type = type;
    g.hidden = false;
    for (auto& m : members) g.all.push_back({std::move(m), "Trojan", std::nullopt});
    return g;
  };
  const std::vector<std::string> nodes = {
      "Hong Kong 01",
      "Japan 02",
      "Singapore 03",
      "United States 04",
      "Germany 05",
      "United Kingdom 06",
      "🇸🇬 Singapore premium relay with a long descriptive name 07 — IPLC backup"};
  in.coreGroups = {group("Proxy", models::GroupType::Selector, nodes),
                   group("Auto", models::GroupType::URLTest, nodes),
                   group("Streaming", models::GroupType::Fallback, {"Japan 02", "Singapore 03"})};
  // Puts the group Auto in front of the nodes of Proxy, a group inside a group. Its last field
  // names the same node as the now of Auto below, and the two have to stay in step.
  in.coreGroups[0].all.insert(in.coreGroups[0].all.begin(), {"Auto", "URLTest", "Japan 02"});
  in.coreGroups[1].now = "Japan 02";
  in.coreGroups[2].now = "Japan 02";
  // Proxy has no now; its choice comes from the selected map alone.
  in.selected.set("Proxy", "Hong Kong 01");
  // United States 04 has no entry because its test is pending below, and the node with the long
  // name has neither a delay nor a pending test. Auto repeats the 184 of Japan 02, its current
  // node.
  in.delays[url] = {{"Hong Kong 01", 62},  {"Japan 02", 184},         {"Singapore 03", 640},
                    {"Germany 05", 1450}, {"United Kingdom 06", -1}, {"Auto", 184}};
  in.pending.insert(state::delayTestKey(url, "United States 04"));
  // The flag changes only the layout; both variants show the same groups, choices and delays.
  in.style.type = list ? models::ProxiesType::list : models::ProxiesType::tab;
  in.unfold.insert("Proxy");
  in.unfold.insert("Streaming");
  in.currentGroupName = "Proxy";
  // Counted back from the present, so the provider's age reads as three hours whenever the screen
  // is opened.
  const std::string updated =
      QDateTime::currentDateTimeUtc().addSecs(-3 * 3600).toString(Qt::ISODateWithMs).toStdString();
  // Upload, download and total in bytes, then the expiry in seconds: 5 GiB and 37 GiB make 42 of
  // 200 GiB used. The LL suffix is needed because 37 << 30 does not fit in an int.
  const providers::SubscriptionInfo usage{
      5LL << 30, 37LL << 30, 200LL << 30,
      QDateTime(QDate(2027, 3, 7), QTime(12, 0)).toSecsSinceEpoch()};
  const providers::ExternalProvider sub{
      "subscription", "Proxy", "HTTP", "/tmp/velora-screens/subscription.yaml", 6, updated, usage};
  // A provider read from a file, with neither an update time nor usage, so the page shows both
  // kinds side by side.
  const providers::ExternalProvider rules{
      "ads", "Rule", "File", "/tmp/velora-screens/ads.yaml", 1280, std::nullopt, std::nullopt};
  in.providers = {sub, rules};
  return in;
}

// Pages live below the window's content item, which QObject::findChild does not follow.
QQuickItem* findItem(QQuickItem* at, const QString& name) {
  // Searches depth first along childItems, the visual tree, and returns the first item with the
  // name or null. The starting item is tested too and must not be null.
  if (at->objectName() == name) return at;
  for (QQuickItem* c : at->childItems()) {
    if (QQuickItem* found = findItem(c, name)) return found;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QCommandLineParser cli;
  QCommandLineOption screen("screen", "the screen", "name", "signIn");
  QCommandLineOption size("size", "WxH", "size", "1200x800");
  QCommandLineOption shot("screenshot", "file", "file");
  QCommandLineOption locale("locale", "locale", "name", "en_US");
  cli.addOptions({screen, size, shot, locale});
  // Ends the program by itself on --help or an unknown option, so the code below sees only options
  // that were parsed.
  cli.process(app);

  // The English catalogue goes in first and the chosen locale second. Qt asks the latest installed
  // translator first, so texts missing from the locale fall back to English.
  auto* english = new QTranslator(&app);
  if (english->load(":/i18n/velora_en.qm")) app.installTranslator(english);
  auto* own = new QTranslator(&app);
  if (own->load(":/i18n/velora_" + cli.value(locale) + ".qm")) app.installTranslator(own);

  // The name decides everything below. An unknown one matches no branch and shows the sign-in
  // screen, since the account starts as signedOut.
  QString name = cli.value(screen);
  FixedAuthView auth;
  bool running = false;
  if (name == "progress") auth.phase_ = "initializing";
  if (name == "signIn" || name == "signInError" || name == "register") auth.phase_ = "signedOut";
  if (name == "signInError") auth.error_ = "INVALID_CREDENTIALS";
  if (name == "accountRefreshing") {
    // Continues as the account screen with the refreshing flag set. This has to come before the
    // tests on account below, which would not match the longer name.
    name = QStringLiteral("account");
    auth.refreshing_ = true;
  }
  if (name == "account" || name == "accountBlocked" || name == "accountSessionEnded" ||
      name == "paymentManual" || name == "paymentAutomatic" || name == "proxiesBlocked") {
    const bool ended = name == "accountSessionEnded";
    // Three of these screens are blocked, each with its own reason code; the account and payment
    // screens are authorized and have none.
    auth.phase_ = name == "accountBlocked" || ended || name == "proxiesBlocked" ? "blocked"
                                                                                : "authorized";
    auth.reasonCode_ = name == "accountBlocked"   ? "ACCOUNT_DISABLED"
                       : ended                    ? "AUTHORIZATION_REQUIRED"
                       : name == "proxiesBlocked" ? "AUTHORIZATION_EXPIRED"
                                                  : "";
    auth.username_ = "demo";
    auth.referral_ = name == "accountBlocked" ? "" : "VX7K2Q";
    if (name != "accountBlocked") auth.expiresAt_ = QDateTime(QDate(2027, 3, 7), QTime(12, 0));
    // Replaces the date set just above with one far ahead, so the screen shows an ended session on
    // a subscription that has not run out.
    if (ended) auth.expiresAt_ = QDateTime(QDate(2099, 6, 15), QTime(12, 0));
    // Prices are in cents, so 1990 is 19.90. The payment screens order the first plan in this
    // list.
    auth.plans_ = {
        QVariantMap{{"id", "m1"}, {"name", "Monthly"}, {"durationDays", 30}, {"priceCents", 1990}},
        QVariantMap{{"id", "q1"}, {"name", "Quarter"}, {"durationDays", 90}, {"priceCents", 4950}},
        QVariantMap{
            {"id", "h1"}, {"name", "Half year"}, {"durationDays", 180}, {"priceCents", 8800}},
        QVariantMap{
            {"id", "y1"}, {"name", "Yearly"}, {"durationDays", 365}, {"priceCents", 15949}}};
  }
  // proxiesBlocked is left out: it takes its blocked account from the branch above and only has
  // its page switched further down.
  const bool proxiesScreen = name == "proxies" || name == "proxiesList" ||
                            name == "proxiesSettings" || name == "proxiesSettingsNotice" ||
                            name == "proxiesSettingsChanged" || name == "providers" ||
                            name == "providersTip" || name == "providersResized";
  if (name == "dashboard" || name == "dashboardOff" || name == "syncError" || name == "notices" ||
      name == "noticesExpanded" || name == "subscriptionInfo" || proxiesScreen) {
    auth.phase_ = "authorized";
    auth.username_ = "demo";
    auth.expiresAt_ = QDateTime::currentDateTime().addDays(30);
    // The shell counts as running for the dashboard and the proxies screens; the others in this
    // branch show it stopped.
    running = name == "dashboard" || proxiesScreen;
    if (name == "dashboard") {
      auth.announcement_ = {{"title", "Maintenance"},
                            {"content", "Nodes in one region restart tonight for an upgrade."},
                            {"endsAt", QDateTime::currentDateTime().addDays(1)}};
    }
  }
  velora::ui::ShellBridge bridge(cli.value(locale), {});
  // The screen is set up by switching to its page at start: shown at once, not sliding in.
  bridge.setAnimatePages(false);
  bridge.setRunning(running, true);
  if (running) {
    std::vector<velora::models::Traffic> samples;
    for (int i = 0; i < 30; ++i) {
      // Spreads the samples without random numbers, so screenshots repeat exactly. The first is
      // 20000 up and 180000 down, the second 27919 and 284729; up stays below 80000 and down below
      // 1080000.
      samples.push_back(
          {double(20000 + (i * 7919) % 60000), double(180000 + (i * 104729) % 900000)});
    }
    bridge.setTraffic(samples);
  }

  velora::common::QtClock clock;
  velora::widgets::KitEnvironment env(clock);
  // Decides from the requested --size, not from the live window: 1200x800 gives false, and a width
  // of 600 or less gives true.
  velora::ui::NoticeModel notices(
      clock, [&] { return cli.value(size).split('x').value(0).toInt() <= 600; });
  velora::ui::PaymentFlow payment(
      clock, auth, [](const QString&) { return false; },
      [] { return QDateTime::currentMSecsSinceEpoch(); });
  // Declared after the account, bridge, clock, notices and payment, so it is destroyed before them
  // and no QML object is left reading a context property that is gone.
  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty("notices", &notices);
  engine.rootContext()->setContextProperty("payment", &payment);
  velora::widgets::installKit(engine, env, nullptr);
  engine.rootContext()->setContextProperty("shell", &bridge);
  engine.rootContext()->setContextProperty("auth", &auth);
  // The proxies page's state; its presses change the fixed state, so the screen can be tried.
  velora::ui::ProxiesBridge::Hooks hooks;
  // Captured by reference because the hooks are built before the bridge they act on. The pointer
  // is set before any press can reach them.
  velora::ui::ProxiesBridge* proxies = nullptr;
  // Copies the inputs, lets the caller change the copy and hands it back, so the page sees one
  // whole new state for each press.
  auto edit = [&proxies](auto change) {
    auto in = proxies->inputs();
    change(in);
    proxies->setInputs(std::move(in));
  };
  using Inputs = velora::ui::ProxiesBridge::Inputs;
  hooks.changeProxyDebounce = [edit](const std::string& group, const std::string& proxy) {
    edit([&](Inputs& in) { in.selected.set(group, proxy); });
  };
  hooks.updateStyle = [edit](const velora::models::ProxiesStyleProps& style) {
    edit([&](Inputs& in) { in.style = style; });
  };
  hooks.updateUnfold = [edit](velora::models::OrderedSet<std::string> unfold) {
    edit([&](Inputs& in) { in.unfold = std::move(unfold); });
  };
  hooks.updateCurrentGroupName = [edit](const std::string& group) {
    edit([&](Inputs& in) { in.currentGroupName = group; });
  };
  proxies = new velora::ui::ProxiesBridge(std::move(hooks), &engine);
  // On other screens the bridge keeps its empty inputs, but the context property still exists, so
  // QML can refer to it.
  if (proxiesScreen || name == "dashboard") proxies->setInputs(fixedProxies(name == "proxiesList"));
  engine.rootContext()->setContextProperty(QStringLiteral("proxies"), proxies);
  const QStringList wh = cli.value(size).split('x');
  // Initial properties take effect only when set before load(). The init failure texts are passed
  // every time; initFailed is true for initError alone.
  engine.setInitialProperties({{"width", wh.value(0).toInt()},
                               {"height", wh.value(1).toInt()},
                               {"visible", true},
                               {"initFailed", name == "initError"},
                               {"failure", "Migration failed: the stored settings are not JSON"},
                               {"stackTrace", "#0 Migration::run\n#1 Bootstrap::init\n#2 main"}});
  engine.load(QUrl("qrc:/qt/qml/Velora/Shell/qml/Main.qml"));
  // A QML file that fails to load leaves no root object, and the program then ends with code 1.
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (name == "syncError") {
    // The log path is set before withLogFile builds the message from it.
    velora::ui::setLogFileForTexts(QStringLiteral("/home/user/.local/share/Velora/logs/velora.log"));
    if (auto* gate = window->findChild<QObject*>("gate"))
      gate->setProperty("syncError", velora::ui::withLogFile("profileUnreadable"));
  }
  if (name == "paymentManual" || name == "paymentAutomatic") {
    // The order has to be complete before start(), since the account answers an order request at
    // once with this map.
    auth.nextOrder = {{"orderNo", "V20261218-0042"},
                      {"paymentMode", name == "paymentManual" ? "manual_qr" : "vmq_monitor"},
                      {"paymentUrl", "https://pay.example/order/V20261218-0042"}};
    // A monitored order brings the text to scan and the amount to pay.
    if (name == "paymentAutomatic") {
      auth.nextOrder.insert("paymentQr", "wxp://f2f0-V20261218-0042");
      auth.nextOrder.insert("payableCents", 1990);
    }
    payment.start(auth.plans_.value(0).toMap());
  }
  if (name == "account" || name == "accountBlocked" || name == "accountSessionEnded" ||
      name == "paymentManual" || name == "paymentAutomatic") {
    if (auto* home = window->findChild<QObject*>("home"))
      home->setProperty("currentPage", "account");
  }
  if (name == "proxiesBlocked") {
    if (auto* home = window->findChild<QObject*>("home"))
      home->setProperty("currentPage", "proxies");
  }
  if (proxiesScreen) {
    if (auto* home = window->findChild<QObject*>("home"))
      home->setProperty("currentPage", "proxies");
    const bool changed = name == "proxiesSettingsChanged";
    // Names the page property that holds the sheet to open, or null for proxies and proxiesList,
    // which show the bare page. These are string literals, so the pointer is still valid when the
    // timer below uses it.
    const char* sheet = name == "proxiesSettings" || name == "proxiesSettingsNotice" || changed
                            ? "settingsSheet"
                        : name == "providers" || name == "providersTip" || name == "providersResized"
                            ? "providersSheet"
                                                  : nullptr;
    // The page is made on its first visit: the sheet exists once the switch has been handled.
    if (sheet) {
      // The delays form a sequence: the sheet opens at 200 ms, steps that need it open run at 600,
      // the long notice opens at 700 and the picture is taken at 1200. A new step has to fit
      // between what it needs and the picture.
      clock.schedule(std::chrono::milliseconds(200), [window, sheet] {
        // The page's slot in the home shell holds the page as its content.
        QQuickItem* slot = findItem(window->contentItem(), "proxiesPage");
        // Each step checks the one before it, so a page that is not ready leaves the sheet closed
        // instead of crashing.
        auto* page = slot ? slot->property("content").value<QQuickItem*>() : nullptr;
        auto* s = page ? page->property(sheet).value<QQuickItem*>() : nullptr;
        if (s) QMetaObject::invokeMethod(s, "open");
      });
    }
    // The window made larger while the sheet is open (a maximise): the page behind is copied
    // again at its new layout.
    if (name == "providersResized") {
      clock.schedule(std::chrono::milliseconds(600), [window] {
        // At the default size the window grows from 1200x800 to 1400x900, and the screenshot shows
        // the larger one.
        window->resize(window->width() + 200, window->height() + 100);
      });
    }
    // A provider's failed update, told in the tip dialog over the open sheet.
    if (name == "providersTip") {
      clock.schedule(std::chrono::milliseconds(600), [proxies] {
        // Emits the bridge's signal by name, as if the bridge had raised it, so no provider call
        // has to fail. The arguments must match the signal's parameter types.
        QMetaObject::invokeMethod(proxies, "messageRequested", Q_ARG(QString, qtTrId("tip")),
                                  Q_ARG(QString, QStringLiteral("provider P: HTTP 404")));
      });
    }
    // The list layout chosen in the open sheet, its card then given the keyboard: the page
    // behind shows the list, and the card its focus ring.
    if (sheet && changed) {
      clock.schedule(std::chrono::milliseconds(600), [window] {
        QQuickItem* card = findItem(window->contentItem(), "option:type.list");
        if (!card) return;
        // The click comes first, so the new layout is chosen before the card takes focus. The tab
        // reason marks the focus as coming from the keyboard, which the focus ring depends on.
        QMetaObject::invokeMethod(card, "clicked");
        card->forceActiveFocus(Qt::TabFocusReason);
      });
    }
  }
  if (name == "register") {
    if (auto* form = window->findChild<QObject*>("signInForm"))
      form->setProperty("registering", true);
  }
  if (name == "subscriptionInfo") {
    QQmlComponent c(&engine);
    // Built from text because this dialog has no file of its own. Its figures are 512 KiB up and 1
    // MiB down out of 100 GiB, with an expiry of 0.
    c.setData(R"(import QtQuick
import QtQuick.Controls
import Velora.Shell
CommonDialog {
    title: qsTrId("subscriptionInfo")
    backgroundColor: "#1D1B20"
    content: Component { SubscriptionInfoDetailView { upload: 524288; download: 1048576; total: 107374182400; expire: 0 } }
    ThemedButton { kind: "text"; text: qsTrId("confirm") }
})",
              QUrl("qrc:/screens/SubscriptionDialog.qml"));
    QObject* dialog = c.create(engine.rootContext());
    if (!dialog) qWarning() << c.errorString();
    if (dialog) {
      // The object has two parents: the window owns it and deletes it, while the parent property
      // gives the popup the item it is shown in. It needs the second before open().
      dialog->setParent(window);
      dialog->setProperty("parent", QVariant::fromValue(window->contentItem()));
      QMetaObject::invokeMethod(dialog, "open");
    }
  }
  if (name == "proxiesSettingsNotice") notices.show("QR code saved", "success");
  if (name == "notices") {
    notices.show("Profile updated", "success");
    notices.show("The profile has not been updated for 30 days", "warning");
    // The notice with an action button; its handler is empty, so pressing Retry starts nothing.
    notices.show(std::string("The core stopped unexpectedly"),
                 velora::shell::MessageAction{"Retry", [] {}}, velora::shell::MessageLevel::error);
    notices.show(
        "Delay test finished for 42 proxies in 3 groups; the fastest answered in 38 ms and "
        "seven did not answer before the time-out, so they are shown as timed out.");
  }
  // A long notice with a folder to copy, opened by the user to its whole text, the folder
  // selected.
  if (name == "noticesExpanded") {
    notices.show("Profile updated", "success");
    const QString folder =
        QStringLiteral("/home/alexandra-nakamura/.var/app/io.velora.Velora/data/Velora");
    // The two-argument arg() fills both places in one pass, so the file name and folder are never
    // searched for placeholders themselves.
    const QString text = qtTrId("geoDataMissing").arg(QStringLiteral("GeoSite.dat"), folder);
    notices.show(text.toStdString(), std::nullopt, velora::shell::MessageLevel::error);
    // text and folder are captured by value because they are local to this block and gone by the
    // time the timer fires in the event loop.
    clock.schedule(std::chrono::milliseconds(700), [window, text, folder] {
      QQuickItem* column = findItem(window->contentItem(), "noticeColumn");
      // Without a column the loop runs over an empty list. The card of the short notice is passed
      // over because its text differs.
      for (QQuickItem* card : column ? column->childItems() : QList<QQuickItem*>{}) {
        // Opened as a tap would: only a card whose text is cut can open.
        if (card->property("text").toString() != text || !card->property("expandable").toBool())
          continue;
        QMetaObject::invokeMethod(card, "expand");
        const int at = int(text.indexOf(folder));
        // Looked up only after the card was told to expand. The selection runs from the folder's
        // first character to just past its last, 62 characters on.
        if (QQuickItem* full = findItem(card, "noticeFullText"))
          QMetaObject::invokeMethod(full, "select", Q_ARG(int, at),
                                    Q_ARG(int, at + int(folder.size())));
      }
    });
  }
  if (cli.isSet(shot)) {
    const QString file = cli.value(shot);
    // Later than every other delay in this function, so the picture shows their results. The exit
    // code tells a calling script whether the file was written, 0 or 1.
    clock.schedule(std::chrono::milliseconds(1200), [window, file] {
      const bool ok = window->grabWindow().save(file);
      std::printf("screenshot %s %s\n", qPrintable(file), ok ? "saved" : "FAILED");
      QCoreApplication::exit(ok ? 0 : 1);
    });
  }
  // The scheduled steps run only inside this event loop. Without --screenshot the window stays
  // open for use until it is closed.
  return app.exec();
}
