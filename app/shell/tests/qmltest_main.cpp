// Qt Quick Test runner of the application's screens: an account state the tests set, the shell
// bridge with the English catalogue, and the kit on a manual clock.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTranslator>

#include "app/common/clock.h"
#include "app/shell/auth_view.h"
#include "app/shell/notices.h"
#include "app/shell/payment_flow.h"
#include "app/shell/proxies_bridge.h"
#include "app/shell/shell_bridge.h"
#include "app/widgets/environment.h"
#include "app/widgets/kit.h"

// Refers to the QML modules' plugins by name so that a static build links them in; without that
// their QML imports could not be resolved.
Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Velora_ShellPlugin)

// An account state that a test sets field by field; it records the operations called on it.
class TestAuthView final : public velora::ui::AuthView {
  Q_OBJECT
  Q_PROPERTY(QStringList calls MEMBER calls_)

 public:
  // An absent phase reads as signedOut, and the other getters fall back to the empty value of
  // their type. After set({}) the view is therefore signed out, idle and without plans.
  QString phase() const override { return v_.value("phase", "signedOut").toString(); }
  QString username() const override { return v_.value("username").toString(); }
  QDateTime expiresAt() const override { return v_.value("expiresAt").toDateTime(); }
  QString reason() const override { return v_.value("reason").toString(); }
  QString error() const override { return v_.value("error").toString(); }
  bool busy() const override { return v_.value("busy").toBool(); }
  bool refreshing() const override { return v_.value("refreshing").toBool(); }
  QVariantMap announcement() const override { return v_.value("announcement").toMap(); }
  bool offline() const override { return v_.value("offline").toBool(); }
  QString referralCode() const override { return v_.value("referralCode").toString(); }
  QVariantList plans() const override { return v_.value("plans").toList(); }
  void refresh() override { calls_ << "refresh"; }
  void logout() override { calls_ << "logout"; }
  // Operations only log a line, such as "order m1" for plan m1. No answer follows until the test
  // sends one through answerOrder, answerSupport or failSupport.
  void createPaymentOrder(const QString& p) override { calls_ << "order " + p; }
  void checkPayment(const QString& o) override { calls_ << "check " + o; }
  void submitPayment(const QString& o) override { calls_ << "submit " + o; }
  void watchPayment(const QString& o) override { calls_ << "watch " + o; }
  void fetchSupportMessages() override { calls_ << "support fetch"; }
  void sendSupportMessage(const QString& c, const QString& m) override {
    calls_ << "support send " + c + "|" + m;
  }
  // The account's answer to an order request.
  Q_INVOKABLE void answerOrder(const QVariantMap& order) { emit orderCreated(order); }
  // The support thread's answers, as the account would give them.
  Q_INVOKABLE void answerSupport(const QVariantList& messages) { emit supportMessages(messages); }
  Q_INVOKABLE void failSupport(const QString& operation, const QString& reason) {
    emit supportFailed(operation, reason);
  }
  void login(const QString& u, const QString& p) override { calls_ << "login " + u + " " + p; }
  void registerAccount(const QString& u, const QString& p, const QString& i) override {
    calls_ << "register " + u + " " + p + " " + i;
  }
  void resetPassword(const QString& u, const QString& p) override {
    calls_ << "reset " + u + " " + p;
  }
  // Replaces the whole state instead of merging: set({phase: "authorized"}) followed by set({busy:
  // true}) reads as signedOut again. The log is emptied before changed() goes out, so operations
  // that screens call in response stay in it.
  Q_INVOKABLE void set(const QVariantMap& v) {
    v_ = v;
    calls_.clear();
    emit changed();
  }

 private:
  QVariantMap v_;
  QStringList calls_;
};

// The window's actions that the shell bridge hands on, as a test reads them.
QStringList& shellCalls() {
  // One list for the whole process, written by the hooks that Setup installs and read through
  // TestShell. It outlives each engine, so entries stay until clearCalls.
  static QStringList calls;
  return calls;
}

// calls has no change signal, so a QML binding to it does not update by itself; tests read it at
// the moment they compare.
class TestShell : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList calls READ calls)
 public:
  explicit TestShell(velora::ui::ShellBridge* b, QObject* parent) : QObject(parent), b_(b) {}
  QStringList calls() const { return shellCalls(); }
  Q_INVOKABLE void clearCalls() { shellCalls().clear(); }
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
  Q_INVOKABLE void requestDialog(const QString& title, const QString& text) {
    b_->requestDialog(title, text, QStringLiteral("OK"), QStringLiteral("Cancel"), true);
  }
  Q_INVOKABLE void setAnimatePages(bool on) { b_->setAnimatePages(on); }
  // Looks texts up in the Chinese catalogue first (or no longer) and retranslates the screens.
  Q_INVOKABLE void useChinese(bool on) {
    // The pointer doubles as the installed flag, so useChinese(true) called twice installs one
    // translator. Qt searches the latest installed translator first, so a text missing from this
    // catalogue still comes from the English one.
    if (on && !chinese_) {
      chinese_ = new QTranslator(this);
      if (!chinese_->load(QStringLiteral(":/i18n/velora_zh_CN.qm"))) qWarning("no Chinese catalogue");
      qApp->installTranslator(chinese_);
    } else if (!on && chinese_) {
      // Clearing the pointer after the delete lets a later useChinese(true) load the catalogue
      // again.
      qApp->removeTranslator(chinese_);
      delete chinese_;
      chinese_ = nullptr;
    }
    // The parent is the engine Setup passes in. Retranslating makes it evaluate translated
    // bindings again; with another kind of parent, texts already on screen would stay as they are.
    if (auto* engine = qobject_cast<QQmlEngine*>(parent())) engine->retranslate();
  }
  Q_INVOKABLE void setRunning(bool running, bool hasProfile) {
    b_->setRunning(running, hasProfile);
  }
  // The window's caption state, as the window manager would report it.
  Q_INVOKABLE void setCaption(bool pinned, bool maximized, bool fullScreen) {
    b_->setCaption({pinned, maximized, fullScreen});
  }
  // samples: [[up, down], ...]
  Q_INVOKABLE void setTraffic(const QVariantList& samples) {
    std::vector<velora::models::Traffic> t;
    for (const auto& s : samples) {
      // A value missing from a pair reads as 0, so [[5]] becomes 5 up and 0 down.
      const QVariantList pair = s.toList();
      t.push_back({pair.value(0).toDouble(), pair.value(1).toDouble()});
    }
    b_->setTraffic(t);
  }

 private:
  velora::ui::ShellBridge* b_;
  QTranslator* chinese_ = nullptr;
};

// The proxies page's state as a test sets it, and the calls the page makes through the bridge.
// Group: {name, type ("Selector", "URLTest", ...), now, testUrl, icon, all: [{name, type}]};
// state: {groups, mode, selected: {group: proxy}, delays: {url: {proxy: ms or null}},
// pending: [[url, proxy]], testUrl, style: {field: name}, unfold: [names], current,
// providers: [{name, type, vehicleType, path, count, updateAt, subscription}], updating: [keys]}.
class TestProxies : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList calls MEMBER calls_)
  Q_PROPERTY(QString pickedFile MEMBER picked_)

 public:
  explicit TestProxies(QObject* parent) : QObject(parent) {}
  // Builds the bridge whose hooks play the program's part. It has to run before set() or any hook,
  // since they all reach the bridge through bridge_. The bridge belongs to the given parent, and
  // its hooks hold this object, which must live as long as they can be called.
  velora::ui::ProxiesBridge* makeBridge(QObject* parent) {
    using namespace velora;
    ui::ProxiesBridge::Hooks h;
    // Like the program, the hooks feed the changed state back into the bridge before they
    // return, so the page must not hand them references into its own inputs.
    h.changeProxyDebounce = [this](const std::string& g, const std::string& p) {
      // auto takes a copy of the inputs. The copy is edited and handed back whole, as the other
      // state-changing hooks here do too.
      auto in = bridge_->inputs();
      in.selected.set(g, p);
      bridge_->setInputs(std::move(in));
      // The names are read after setInputs has replaced the state, so a reference into the old
      // inputs would be dangling here.
      calls_ << QString::fromStdString("change " + g + " '" + p + "'");
    };
    h.delayTest = [this](std::vector<models::Proxy> ps, std::optional<std::string> url,
                         std::function<void()> done) {
      auto in = bridge_->inputs();
      // A group without its own address is keyed under an empty one but logged as "-", so testing
      // A and B there logs "test A,B @-".
      for (const auto& p : ps) in.pending.insert(state::delayTestKey(url.value_or(""), p.name));
      bridge_->setInputs(std::move(in));
      QStringList names;
      for (const auto& p : ps) names << QString::fromStdString(p.name);
      calls_ << "test " + names.join(",") + " @" + QString::fromStdString(url.value_or("-"));
      // The callback is kept, not run, so the test stays under way until finishTest. finishTest
      // itself takes no keys out of pending.
      testsDone_.push_back(std::move(done));
    };
    h.updateStyle = [this](const models::ProxiesStyleProps& s) {
      auto in = bridge_->inputs();
      in.style = s;
      bridge_->setInputs(std::move(in));
      // The fields are logged in the fixed order type, sortType, layout, cardType, iconStyle, and
      // tests compare the whole string.
      calls_ << QStringLiteral("style %1/%2/%3/%4/%5")
                    .arg(QString::fromLatin1(models::enumName(s.type).data()),
                         QString::fromLatin1(models::enumName(s.sortType).data()),
                         QString::fromLatin1(models::enumName(s.layout).data()),
                         QString::fromLatin1(models::enumName(s.cardType).data()),
                         QString::fromLatin1(models::enumName(s.iconStyle).data()));
    };
    h.updateUnfold = [this](models::OrderedSet<std::string> set) {
      auto in = bridge_->inputs();
      in.unfold = set;
      bridge_->setInputs(std::move(in));
      QStringList names;
      for (const auto& n : set) names << QString::fromStdString(n);
      // Names keep the set's order. An empty set logs "unfold " with the trailing space.
      calls_ << "unfold " + names.join(",");
    };
    h.updateCurrentGroupName = [this](const std::string& g) {
      auto in = bridge_->inputs();
      in.currentGroupName = g;
      bridge_->setInputs(std::move(in));
      calls_ << QString::fromStdString("current " + g);
    };
    // Like the program's sync, which is not silent: a refusal is shown in the page's dialog.
    h.updateProvider = [this](const providers::ExternalProvider& p, std::function<void()> done) {
      calls_ << QString::fromStdString("update " + p.name);
      // Wraps the page's callback as an answer: a non-empty error is shown first, and done runs
      // either way. It shares the queue with sideLoad, so answer() serves both kinds in the order
      // they were asked.
      answers_.push_back([this, done = std::move(done)](const std::string& error) {
        if (!error.empty()) bridge_->showMessage(qtTrId("tip"), QString::fromStdString(error));
        done();
      });
    };
    h.sideLoad = [this](const providers::ExternalProvider& p, std::string content,
                        ui::ProxiesBridge::Answer a) {
      calls_ << QString::fromStdString("sideLoad " + p.name + " " + content);
      // The bridge's own answer function is queued as it is, so the error text goes straight to it
      // and no dialog is opened here.
      answers_.push_back(std::move(a));
    };
    h.updateGroupsDebounce = [this] { calls_ << "updateGroups"; };
    h.pickFile = [this](const QString& folder, std::function<void(const QString&)> done) {
      calls_ << "pick " + folder;
      // Answers within the call itself. set() empties picked_, so a test has to assign pickedFile
      // after set(), or the page receives an empty path.
      done(picked_);
    };
    h.downloadsFolder = QStringLiteral("/downloads");
    h.notify = [this](const QString& text, const QString& level) {
      calls_ << "notice " + level + " " + text;
    };
    bridge_ = new ui::ProxiesBridge(std::move(h), parent);
    return bridge_;
  }

  // Turns a plain QML object into full bridge inputs. It starts from fresh Inputs, so whatever the
  // test leaves out returns to its default and nothing carries over from an earlier set().
  Q_INVOKABLE void set(const QVariantMap& v) {
    using namespace velora;
    ui::ProxiesBridge::Inputs in;
    for (const auto& gv : v.value("groups").toList()) {
      const QVariantMap g = gv.toMap();
      models::Group group;
      const std::string type = g.value("type", "Selector").toString().toStdString();
      // Finds the type by comparing its name with the enumerators 0 to 4. An unknown name leaves
      // the type a new Group has.
      for (int t = 0; t < 5; ++t) {
        if (models::enumName(models::GroupType(t)) == type) group.type = models::GroupType(t);
      }
      group.name = g.value("name").toString().toStdString();
      group.icon = g.value("icon").toString().toStdString();
      group.hidden = false;
      // Written only when the key is present, so a group without now differs from one whose now is
      // an empty string.
      if (g.contains("now")) group.now = g.value("now").toString().toStdString();
      if (g.contains("testUrl")) group.testUrl = g.value("testUrl").toString().toStdString();
      for (const auto& pv : g.value("all").toList()) {
        const QVariantMap p = pv.toMap();
        group.all.push_back({p.value("name").toString().toStdString(),
                             p.value("type", "Shadowsocks").toString().toStdString(),
                             std::nullopt});
      }
      in.coreGroups.push_back(std::move(group));
    }
    const QString mode = v.value("mode", "rule").toString();
    // Any text other than global or direct means rule.
    in.mode = mode == "global" ? models::Mode::global
                               : (mode == "direct" ? models::Mode::direct : models::Mode::rule);
    const QVariantMap selected = v.value("selected").toMap();
    // A QVariantMap is sorted by key, so selections are set in alphabetical order of the groups,
    // not in the order the test wrote them.
    for (auto it = selected.begin(); it != selected.end(); ++it) {
      in.selected.set(it.key().toStdString(), it.value().toString().toStdString());
    }
    const QVariantMap delays = v.value("delays").toMap();
    for (auto u = delays.begin(); u != delays.end(); ++u) {
      const QVariantMap byName = u.value().toMap();
      for (auto d = byName.begin(); d != byName.end(); ++d) {
        in.delays[u.key().toStdString()][d.key().toStdString()] =
            d.value().isNull() ? std::nullopt : std::optional<int64_t>(d.value().toLongLong());
      }
    }
    for (const auto& pv : v.value("pending").toList()) {
      const QVariantList pair = pv.toList();
      // The key comes from the same function as in the delayTest hook, so states set here and
      // tests started by the page are keyed alike.
      in.pending.insert(state::delayTestKey(pair.value(0).toString().toStdString(),
                                            pair.value(1).toString().toStdString()));
    }
    in.appTestUrl = v.value("testUrl", "http://test.invalid/").toString().toStdString();
    const QVariantMap style = v.value("style").toMap();
    for (auto it = style.begin(); it != style.end(); ++it) {
      // The bridge's own setter applies each named field on top of the default style, so unnamed
      // fields keep their defaults.
      ui::ProxiesBridge::applyStyleField(in.style, it.key(), it.value().toString());
    }
    for (const auto& n : v.value("unfold").toList()) in.unfold.insert(n.toString().toStdString());
    if (v.contains("current")) in.currentGroupName = v.value("current").toString().toStdString();
    for (const auto& pv : v.value("providers").toList()) {
      const QVariantMap p = pv.toMap();
      providers::ExternalProvider e;
      e.name = p.value("name").toString().toStdString();
      e.type = p.value("type", "Proxy").toString().toStdString();
      e.vehicleType = p.value("vehicleType", "HTTP").toString().toStdString();
      if (p.contains("path")) e.path = p.value("path").toString().toStdString();
      e.count = p.value("count").toLongLong();
      if (p.contains("updateAt")) e.updateAt = p.value("updateAt").toString().toStdString();
      // An empty object still counts as a subscription and gives four zeros; leaving the key out
      // gives none.
      if (p.contains("subscription")) {
        const QVariantMap si = p.value("subscription").toMap();
        e.subscriptionInfo = providers::SubscriptionInfo{
            si.value("upload").toLongLong(), si.value("download").toLongLong(),
            si.value("total").toLongLong(), si.value("expire").toLongLong()};
      }
      in.providers.push_back(std::move(e));
    }
    for (const auto& k : v.value("updating").toList()) in.updating.insert(k.toString().toStdString());
    // Logs and waiting callbacks are dropped before the new state goes in, so calls the page makes
    // on seeing it are kept. Callbacks of an earlier test are discarded without being run.
    calls_.clear();
    testsDone_.clear();
    answers_.clear();
    picked_.clear();
    bridge_->setInputs(std::move(in));
  }
  // Ends the oldest running delay test / answers the oldest provider call.
  Q_INVOKABLE void finishTest() {
    if (testsDone_.empty()) return;
    // Taken out of the queue before it runs: the callback may start another test, which appends to
    // this vector and could move the function being executed.
    auto done = std::move(testsDone_.front());
    testsDone_.erase(testsDone_.begin());
    done();
  }
  Q_INVOKABLE void answer(const QString& error) {
    if (answers_.empty()) return;
    // Removed first for the same reason as in finishTest. An empty error stands for success.
    auto a = std::move(answers_.front());
    answers_.erase(answers_.begin());
    a(error.toStdString());
  }
  // A scratch file of the given bytes (latin-1 code units), and reading one back.
  Q_INVOKABLE QString writeFile(const QString& name, const QString& bytes) {
    const QString path = QDir::temp().filePath("velora_proxies_test/" + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(bytes.toLatin1());
    return path;
  }
  Q_INVOKABLE QString readFile(const QString& path) const {
    QFile f(path);
    // The marker lets a test tell a missing file from an empty one.
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
    return QString::fromLatin1(f.readAll());
  }
  Q_INVOKABLE void removeFiles() {
    QDir(QDir::temp().filePath("velora_proxies_test")).removeRecursively();
  }

 private:
  velora::ui::ProxiesBridge* bridge_ = nullptr;
  QStringList calls_;
  QString picked_;
  std::vector<std::function<void()>> testsDone_;
  std::vector<velora::ui::ProxiesBridge::Answer> answers_;
};

// Holds a reference to the clock in Setup, which therefore has to outlive the engine that owns
// this object.
class TestClock : public QObject {
  Q_OBJECT
 public:
  TestClock(velora::common::ManualClock& c, QObject* parent) : QObject(parent), c_(c) {}
  Q_INVOKABLE void advance(int ms) { c_.advance(std::chrono::milliseconds(ms)); }

 private:
  velora::common::ManualClock& c_;
};

// Qt Quick Test finds these slots by name and signature, so neither may change. The first runs
// once when the application exists, the second for the engine of each test file before that file
// is loaded. clock_ is shared, so time advanced in one file carries on into the next.
class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    auto* english = new QTranslator(qApp);
    // Installed first, which makes it the fallback below the catalogue TestShell may add.
    if (english->load(QStringLiteral(":/i18n/velora_en.qm"))) qApp->installTranslator(english);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    auto* env = new velora::widgets::KitEnvironment(clock_, engine);
    velora::widgets::installKit(*engine, *env, nullptr);
    velora::ui::ShellBridge::Hooks hooks;
    auto record = [](const char* name) {
      // Keeps only the pointer, so the name must be a string literal or live as long as the hook.
      return [name] { shellCalls() << QString::fromLatin1(name); };
    };
    hooks.startDrag = record("startDrag");
    hooks.minimize = record("minimize");
    hooks.toggleMaximized = record("toggleMaximized");
    hooks.togglePin = record("togglePin");
    hooks.close = record("close");
    hooks.toggleRunning = record("toggleRunning");
    auto* bridge = new velora::ui::ShellBridge(QStringLiteral("en_US"), std::move(hooks), engine);
    // This class has no constructor taking a parent, so the engine is made its owner in a separate
    // step.
    auto* auth = new TestAuthView;
    auth->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("shell"), bridge);
    engine->rootContext()->setContextProperty(QStringLiteral("auth"), auth);
    auto* notices = new velora::ui::NoticeModel(
        clock_, [] { return false; }, engine);
    engine->rootContext()->setContextProperty(QStringLiteral("notices"), notices);
    engine->rootContext()->setContextProperty(QStringLiteral("TestClock"),
                                              new TestClock(clock_, engine));
    // Uses the test account created above and the manual clock. The time callback stays at 0, so
    // results do not depend on the machine's date.
    auto* payment = new velora::ui::PaymentFlow(
        clock_, *auth, [](const QString&) { return false; }, [] { return int64_t(0); }, engine);
    engine->rootContext()->setContextProperty(QStringLiteral("payment"), payment);
    engine->rootContext()->setContextProperty(QStringLiteral("testShell"),
                                              new TestShell(bridge, engine));
    auto* testProxies = new TestProxies(engine);
    // makeBridge runs here, before any QML does, so testProxies.set finds its bridge.
    engine->rootContext()->setContextProperty(QStringLiteral("proxies"),
                                              testProxies->makeBridge(engine));
    engine->rootContext()->setContextProperty(QStringLiteral("testProxies"), testProxies);
  }

 private:
  velora::common::ManualClock clock_;
};

// Supplies main and creates the Setup object. The moc output is included after it because the
// Q_OBJECT classes are defined in this source file.
QUICK_TEST_MAIN_WITH_SETUP(velora_ui, Setup)

#include "qmltest_main.moc"
