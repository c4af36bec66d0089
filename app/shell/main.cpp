// Velora: the desktop application. One instance per data directory; a frameless main window with
// the sign-in gate, the tray, and the start-up in two phases around the first frame.
//   --size WxH         the window's size instead of the stored one
//   --screenshot FILE  grab the window to FILE once the first frames have settled, then exit
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoroSignal>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "app/actions/actions.h"
#include "app/actions/core_api.h"
#include "app/actions/derived_containers.h"
#include "app/actions/network_detection.h"
#include "app/authorized/client.h"
#include "app/authorized/controller.h"
#include "app/authorized/secure_storage.h"
#include "app/common/common.h"
#include "app/common/scheduling.h"
#include "app/manager/desktop/startup.h"
#include "app/managers/app_state_manager.h"
#include "app/managers/qt/tray_native.h"
#include "app/managers/qt/window_host.h"
#include "app/managers/tray.h"
#include "app/managers/desktop_managers.h"
#include "platform/hotkeys/hotkeys.h"
#include "app/managers/window.h"
#include "app/shell/auth_view.h"
#ifdef VELORA_AUTOMATION
#include <QFile>
#include <QJsonArray>
#include <QSslCertificate>

#include "app/shell/automation.h"
#endif
#include "app/shell/controller_auth_view.h"
#include "app/shell/core_events.h"
#include "app/shell/gate.h"
#include "app/shell/instance_channel.h"
#include "app/shell/message_locale.h"
#include "app/shell/notices.h"
#include "app/shell/payment_flow.h"
#include "app/shell/proxies_bridge.h"
#include "app/shell/shell_bridge.h"
#include "app/shell/text_layout.h"
#include "app/state/derived.h"
#include "app/actions/global_sources.h"
#include "app/widgets/environment.h"
#include "app/widgets/kit.h"
#include "platform/desktop/desktop.h"
#include "platform/netwatch/netwatch.h"

// These two QML modules are linked in as static plugins. The macro refers to each plugin by
// symbol, which keeps the linker from dropping it and registers its types for Main.qml.
Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Velora_ShellPlugin)

namespace {

using namespace velora;
namespace fs = std::filesystem;

// SIGTERM, SIGINT and SIGHUP end the program as its own exit does (preferences saved, system
// proxy cleared, core closed): the handler only writes the signal's number to a pipe that the
// event loop reads.
int gSignalPipe[2] = {-1, -1};
// This runs in signal context and can interrupt any code, so it only calls write, which is
// async-signal-safe. The real work happens in the notifier set up by exitOnSignals. errno is put
// back because the interrupted code may be about to read it.
void onExitSignal(int sig) {
  const char byte = static_cast<char>(sig);
  const int saved = errno;
  // A failed write needs no action: the pipe does not block, and if it is full, the bytes already
  // in it will wake the event loop.
  if (::write(gSignalPipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

// This also names the data directory and is passed to the autostart entry, the URL scheme
// registration and the tray. Changing it would start the program on a different data directory.
constexpr char kAppId[] = "Velora";

#ifdef VELORA_AUTOMATION
// The test build's extras: its remote control and the account service of a test.
struct TestSeams {
  // An empty string leaves the matching extra off: no control socket, the build's own account
  // address, no additional certificates.
  QString automation, accountUrl, accountCa;
};
#endif

// The generic location has no application name in it; run() appends kAppId itself, and the URL
// scheme registration gets the bare base directory.
QString dataHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation); }
QString configHome() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

void installTranslations(QApplication& app, const QString& locale) {
  // The English catalogue holds every text; a language's catalogue is searched first and falls
  // back to it for what it does not translate.
  auto* english = new QTranslator(&app);
  // Qt asks the translator installed last first, so English must go in before the language's own
  // catalogue to act as the fallback.
  if (english->load(QStringLiteral(":/i18n/velora_en.qm"))) app.installTranslator(english);
  // For zh_CN the names tried are velora_zh_CN and then velora_zh, and the first that loads ends
  // the loop. A locale without an underscore gives the same name twice.
  const QString language = locale.section('_', 0, 0);
  for (const QString& name :
       {QStringLiteral("velora_") + locale, QStringLiteral("velora_") + language}) {
    auto* t = new QTranslator(&app);
    if (t->load(QStringLiteral(":/i18n/") + name + QStringLiteral(".qm"))) {
      app.installTranslator(t);
      break;
    }
    delete t;
  }
}

// Owns the program's long-lived objects and wires them together. Many members hold references to
// earlier ones or callbacks that capture this, so the order of declaration matters: C++ destroys
// members in reverse, and what has to go earlier than that is reset by hand at the end of run().
class Program {
 public:
  Program(QApplication& app, QSize size, QString screenshot)
      : app_(app), size_(size), screenshot_(std::move(screenshot)) {}
#ifdef VELORA_AUTOMATION
  TestSeams seams;
#endif

  int run();

 private:
  QCoro::Task<void> start();
  QCoro::Task<void> attachAfterFirstFrame();
  QCoro::Task<bool> askDialog(QString title, QString text, QString confirm, QString cancel,
                              bool dismissible);
  void showInitFailure(const QString& failure, const QString& trace);
  void setUpWindow();
  void setUpTray();
  void setUpDesktopManagers();
  void setUpCoreEvents();
  void setUpStateManagers();
  void afterNextFrame(std::function<void()> f);
  void runHotAction(models::HotAction a);
  void switchSystemProxy();
  void switchAutoLaunch();
  // The runtime containers appear only in setUpActions, while the bootstrap is given this check
  // before that, so a missing runtime counts as not running. A run time that has a value means the
  // proxy runs.
  bool running() const { return runtime_ && runtime_->runTime.get().has_value(); }
  void setUpActions();
  ui::ProxiesBridge::Hooks proxiesPageHooks();
  void feedProxiesPage();
  shell::TrayState trayState() const;
  void exitApp(bool save);
  void handleClose();
  void showWindow();
  QCoro::Task<void> startCoreForGate();
  void exitOnSignals();
  void armScreenshot();
#ifdef VELORA_AUTOMATION
  void setUpAutomation();
  std::unique_ptr<ui::Automation> automation_;
#endif

  QApplication& app_;
  QSize size_;
  QString screenshot_;
  manager::AppPath paths_;
  // A member, not a local of run(), so that the lock can stay held for the life of the program;
  // the window's start-up asks Held() later.
  platform::desktop::InstanceLock lock_;
  ui::InstanceChannel channel_;
  // A second start asked for the window before it existed.
  bool showWhenReady_ = false;
  common::QtClock clock_;
  // This manager and the helper below are handed to the bootstrap by address, so both are declared
  // before boot_ and destroyed after it.
  app::CoreEventManager coreEventManager_;
  std::unique_ptr<app::HelperClient> helper_;
  std::unique_ptr<widgets::KitEnvironment> kitEnv_;
  common::Throttler throttler_{clock_};
  std::unique_ptr<app::Bootstrap> boot_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  // Belongs to the QML engine as its root object. It is null until setUpWindow or showInitFailure
  // has loaded Main.qml, which is why many callbacks test it first.
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<ui::ShellBridge> bridge_;
  std::unique_ptr<authorized::AuthorizedClient> authClient_;
  std::unique_ptr<authorized::SecureStorage> keychain_;
  std::unique_ptr<authorized::FallbackSecureStorage> authStorage_;
  std::unique_ptr<authorized::AuthController> authController_;
  std::unique_ptr<ui::AuthView> auth_;
  std::unique_ptr<common::Debouncer> debouncer_;
  actions::GlobalState global_;
  std::unique_ptr<providers::RuntimeContainers> runtime_;
  std::unique_ptr<actions::Profiles> profiles_;
  std::unique_ptr<app::ProfileFiles> files_;
  std::unique_ptr<actions::RealCoreApi> coreApi_;
  std::unique_ptr<actions::Actions> actions_;
  std::unique_ptr<ui::Gate> gate_;
  std::unique_ptr<ui::NoticeModel> notices_;
  std::unique_ptr<ui::PaymentFlow> payment_;
  ui::ProxiesBridge* proxiesBridge_ = nullptr;  // owned by the QML engine
  std::unique_ptr<shell::QtWindowHost> host_;
  std::unique_ptr<shell::Render> render_;
  std::unique_ptr<shell::Window> shellWindow_;
  std::unique_ptr<shell::WindowCaptionController> caption_;
  std::unique_ptr<shell::WindowContainer> container_;
  std::unique_ptr<shell::WindowEventFilter> events_;
  std::unique_ptr<shell::Tray> tray_;
  std::unique_ptr<shell::QtTrayNative> trayNative_;
  std::unique_ptr<shell::AppTray> appTray_;
  std::unique_ptr<platform::desktop::UrlSchemes> schemes_;
  std::unique_ptr<platform::desktop::AutoLaunch> autoLaunch_;
  std::unique_ptr<platform::desktop::SystemProxy> systemProxy_;
  std::unique_ptr<shell::ProxyManager> proxyManager_;
  // Stays null when the X11 backend cannot be opened. The manager declared next gets a raw pointer
  // to it and so is destroyed first.
  std::unique_ptr<platform::hotkeys::HotKeys> hotkeys_;
  std::unique_ptr<shell::HotKeyManager> hotKeyManager_;
  std::unique_ptr<shell::TrayManager> trayManager_;
  std::unique_ptr<actions::LocaleFollower> localeFollower_;
  std::unique_ptr<actions::ThemeFollower> themeFollower_;
  std::unique_ptr<actions::DerivedContainers> derived_;
  std::unique_ptr<ui::CoreEvents> coreEvents_;
  std::unique_ptr<actions::NetworkDetection> networkDetection_;
  std::unique_ptr<shell::AppStateManager> appState_;
  std::unique_ptr<app::ConnectivityReaction> connectivityReaction_;
  std::unique_ptr<shell::ConnectivityManager> connectivity_;
  std::unique_ptr<platform::netwatch::Watcher> netWatcher_;
  // Both are empty until their phase begins, and emplace starts the phase from a plain function or
  // a slot that cannot itself await.
  std::optional<QCoro::Task<void>> starting_;
  std::optional<QCoro::Task<void>> attaching_;
};

// Runs the program from the lock to the teardown and returns the process's exit code: 0 when
// another instance holds the lock, 1 when the lock fails for another reason, else what the event
// loop returned.
int Program::run() {
  const QString home = dataHome() + QLatin1Char('/') + QLatin1String(kAppId);
  QDir().mkpath(home);
  // The texts of the start-up's own messages come before anything else.
  installTranslations(app_, ui::systemMessageLocale());
  paths_ = manager::AppPath{
      home.toStdString(), QDir::tempPath().toStdString(),
      QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString(),
      QCoreApplication::applicationDirPath().toStdString()};
  // The lock comes before any stored data is read or migrated: a second instance must not touch
  // the data directory that the first one owns. It asks the first one to show its window and
  // ends; a lock that cannot be taken for another reason (a read-only or unwritable directory)
  // is told to the user and ends the start with a failure.
  const QString channelPath = ui::InstanceChannel::socketPath(home);
  if (auto locked = lock_.Acquire(paths_.lockFilePath()); !locked) {
    common::log("single instance lock acquire failed " + locked.error().Text(),
                common::LogLevel::warning);
    // Both codes mean that someone else holds the lock. POSIX lets EAGAIN and EWOULDBLOCK be
    // different numbers, so both are tested.
    if (locked.error().Code() == std::errc::resource_unavailable_try_again ||
        locked.error().Code() == std::errc::operation_would_block) {
      // Blocks for up to five seconds, since the first instance may still be starting. The answer
      // only changes the log line; the exit code is 0 either way.
      const bool shown = ui::InstanceChannel::askToShow(channelPath, 5000);
      common::log(shown ? "another instance owns the data directory; its window was shown"
                        : "another instance owns the data directory and did not answer");
      return 0;
    }
    const QString why = qtTrId("dataDirUnavailable")
                            .arg(home, QString::fromStdString(locked.error().Text()));
    std::fprintf(stderr, "%s\n", qPrintable(why));
    // The screenshot tool runs unattended: the console message is all it gets.
    if (!screenshot_.isEmpty()) return 1;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Velora"), why, QMessageBox::Ok);
    box.exec();
    return 1;
  }
  // Not fatal: this instance works without the channel, and only a second start loses the means to
  // bring its window forward.
  if (!channel_.listen(channelPath)) {
    common::log("instance channel not available at " + channelPath.toStdString(),
                common::LogLevel::warning);
  }
  QObject::connect(&channel_, &ui::InstanceChannel::showRequested, &app_, [this] { showWindow(); });
  exitOnSignals();
  kitEnv_ = std::make_unique<widgets::KitEnvironment>(clock_);
  engine_ = std::make_unique<QQmlApplicationEngine>();
  widgets::installKit(*engine_, *kitEnv_, nullptr);
  // A QCoro task runs at once up to its first real wait, so the beginning of start() happens here,
  // before the event loop; what follows the wait is resumed from the loop.
  starting_.emplace(start());
  const int code = app_.exec();
  // The window and its bindings go before the objects they read.
  if (coreEvents_) coreEventManager_.removeListener(coreEvents_.get());
  // The listener is taken off the event manager's list before it is deleted, otherwise the list
  // would keep a pointer to a dead object.
  coreEvents_.reset();
  // The network watcher's thread ends before the manager it posts to.
  netWatcher_.reset();
  // The event filter was made for window_, which the engine deletes, so it goes while the window
  // still exists.
  events_.reset();
#ifdef VELORA_AUTOMATION
  automation_.reset();
#endif
  // QML holds the context objects as bare pointers, so the engine goes before payment_ and auth_.
  // The payment flow was built on a reference to *auth_ and therefore goes before it.
  engine_.reset();
  payment_.reset();
  auth_.reset();
  return code;
}

// The first phase of the start: builds the bootstrap with its hooks, waits for its init, then sets
// up the window, the tray and the managers. The hooks are handed over before the objects they act
// on exist, so those that reach for such objects test the pointer first.
QCoro::Task<void> Program::start() {
  app::Bootstrap::Options o;
  o.paths = paths_;
  o.package.version = QCoreApplication::applicationVersion().toStdString();
  o.platformLocale = ui::systemMessageLocale().toStdString();
  o.isStart = [this] { return running(); };
  o.suspended = [] { return false; };
  o.clock = &clock_;
  app::HelperClient::Options ho;
  ho.clock = &clock_;
  helper_ = std::make_unique<app::HelperClient>(std::move(ho));
  o.core.helper = helper_.get();
  o.core.events = &coreEventManager_;
  app::StartHooks h;
  // There is nothing to wait for here; the co_return only makes the lambda a coroutine, as the
  // hook's return type requires.
  h.updateTray = [this]() -> QCoro::Task<void> {
    if (appTray_) appTray_->update(trayState());
    co_return;
  };
  // Created before init is awaited, so the hook below has its target from the start.
  autoLaunch_ = platform::desktop::NewXdgAutoLaunch(
      configHome().toStdString(), kAppId, QCoreApplication::applicationFilePath().toStdString());
  h.updateAutoLaunch = [this](bool on) -> QCoro::Task<void> {
    if (autoLaunch_) autoLaunch_->UpdateStatus(on);
    co_return;
  };
  h.setWindowVisible = [this](bool visible) {
    if (!shellWindow_) return;
    if (visible)
      shellWindow_->show();
    else
      shellWindow_->hide();
  };
  h.confirmClearPreferences = [this]() -> QCoro::Task<bool> {
    co_return co_await askDialog(qtTrId("tip"), qtTrId("cacheCorrupt"), qtTrId("confirm"),
                                 qtTrId("cancel"), true);
  };
  h.showDisclaimer = [this]() -> QCoro::Task<bool> {
    co_return co_await askDialog(qtTrId("disclaimer"), qtTrId("disclaimerDesc"), qtTrId("agree"),
                                 qtTrId("exit"), false);
  };
  h.exit = [this](bool save) { exitApp(save); };
  h.checkPermissions = [this] {
    if (runtime_) actions::checkPermissions(*runtime_);
  };
  boot_ = std::make_unique<app::Bootstrap>(std::move(o), std::move(h));

  try {
    // The steps below read the settings, the database and the profiles that the bootstrap
    // provides. If init throws, the failure screen is shown and the start ends here, without tray,
    // actions or managers.
    co_await boot_->init(0);
  } catch (const std::exception& e) {
    // What is passed as the trace is the name of the step that failed, not a list of calls.
    showInitFailure(QString::fromUtf8(e.what()), QStringLiteral("Bootstrap.init"));
    co_return;
  }
  setUpWindow();
  // The window is missing when Main.qml did not load; setUpWindow has then already asked the
  // program to exit.
  if (!window_) co_return;
  // A request from a second start, or from anything else that called showWindow, may have come
  // while init was awaited; showWindow only noted it then.
  if (showWhenReady_) showWindow();
#ifdef VELORA_AUTOMATION
  setUpAutomation();
#endif
  // The order of these four matters. The desktop managers build on tray_, the core events create
  // derived_, and the state managers watch derived_->suspend.
  setUpTray();
  setUpDesktopManagers();
  setUpCoreEvents();
  setUpStateManagers();
  // The second phase starts once the first frame is on screen (at once when the window stays
  // hidden by a silent launch).
  if (window_->isVisible()) {
    // frameSwapped can be emitted on the render thread, so the queued connection brings the call
    // to the application's thread. Single shot keeps later frames from starting the second phase
    // again.
    QObject::connect(
        window_, &QQuickWindow::frameSwapped, &app_,
        [this] { attaching_.emplace(attachAfterFirstFrame()); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  } else {
    attaching_.emplace(attachAfterFirstFrame());
  }
  armScreenshot();
}

// Builds the account objects, the actions, the QML context and the window, in that order; boot_
// must have finished its init. On a QML failure it returns with window_ still null, which the
// caller has to test.
void Program::setUpWindow() {
  // The account: its client to the service of this build, the session's keys in the system
  // keychain, and the controller the screens watch.
  authorized::AuthorizedClient::Options co;
  co.baseUrl = authorized::AuthorizedClient::buildBaseUrl();
  co.clock = &clock_;
#ifdef VELORA_AUTOMATION
  if (!seams.accountUrl.isEmpty()) co.baseUrl = seams.accountUrl;
  if (!seams.accountCa.isEmpty())
    co.extraCaCertificates = QSslCertificate::fromPath(seams.accountCa);
#endif
  authClient_ = std::make_unique<authorized::AuthorizedClient>(std::move(co));
  // Without a reachable keychain the session is kept for this run only, and the sign-in form
  // says so.
  keychain_ = std::make_unique<authorized::KeychainStorage>();
  authStorage_ = std::make_unique<authorized::FallbackSecureStorage>(
      *keychain_, [this](const std::string&) {
        // The fallback can happen at any later write or read, or already while auth_ does not
        // exist yet. The second case is caught by asking memoryOnly once auth_ has been created.
        if (auth_) auth_->setSessionOnly(true);
      });
  authorized::AuthController::Options ao;
  ao.client = authClient_.get();
  ao.storage = authStorage_.get();
  ao.clock = &clock_;
  authController_ = std::make_unique<authorized::AuthController>(std::move(ao));
  auth_ = std::make_unique<ui::ControllerAuthView>(*authController_);
  auth_->setSessionOnly(authStorage_->memoryOnly());
  // Has to come before the bridge is filled below, because it creates runtime_, profiles_ and
  // gate_, which the following lines read.
  setUpActions();
  ui::ShellBridge::Hooks hooks;
  // The window hooks are stored before the window is loaded, so each looks up its target at the
  // time of the press and does nothing when there is none.
  hooks.startDrag = [this] {
    if (window_) window_->startSystemMove();
  };
  hooks.minimize = [this] {
    if (window_) window_->showMinimized();
  };
  hooks.toggleMaximized = [this] {
    if (caption_) caption_->toggleMaximized();
  };
  hooks.togglePin = [this] {
    if (caption_) caption_->togglePin();
  };
  hooks.close = [this] { handleClose(); };
  hooks.toggleRunning = [this] {
    if (actions_) actions_->common().toggleRunning();
  };
  bridge_ = std::make_unique<ui::ShellBridge>(ui::systemMessageLocale(), std::move(hooks));
  // The profiles stored by an earlier run count from the start: an authorization resting on the
  // offline grace installs no new profile, and the start button must still see the stored one.
  bridge_->setRunning(runtime_->runTime.get().has_value(), !profiles_->list().empty());
  boot_->settings().appSetting.watch(
      [this](const models::AppSettingProps& a) { bridge_->setAnimatePages(a.isAnimateToPage); });
  // The watch is for later changes, and the present value is applied by hand. The same pair of
  // steps recurs in the set-up functions below; leaving out the second would keep a default until
  // the setting next changes.
  bridge_->setAnimatePages(boot_->settings().appSetting.get().isAnimateToPage);
  // The context properties are set before load, because the bindings in Main.qml are evaluated
  // while it loads and would otherwise meet undefined names.
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), bridge_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("auth"), auth_.get());
  // The function is asked again each time, so it follows a resized window: a width of 600 counts
  // as narrow, 601 does not, and neither does a window that is not there yet.
  notices_ = std::make_unique<ui::NoticeModel>(
      clock_, [this] { return window_ && window_->width() <= 600; });
  engine_->rootContext()->setContextProperty(QStringLiteral("notices"), notices_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("gate"), gate_.get());
  payment_ = std::make_unique<ui::PaymentFlow>(
      clock_, *auth_, [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); },
      [] { return QDateTime::currentMSecsSinceEpoch(); });
  // The static dialog call waits in its own event loop and returns an empty string when the user
  // cancels.
  payment_->setSaveFilePicker([this](const QString& suggested) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QFileDialog::getSaveFileName(nullptr, qtTrId("savePaymentQr"),
                                        dir + QLatin1Char('/') + suggested,
                                        QStringLiteral("PNG (*.png)"));
  });
  // The provider's own payment picture, when this build ships one.
  if (QFile asset(QStringLiteral(":/qt/qml/Velora/Shell/assets/images/alipay_payment_qr.jpg"));
      asset.open(QIODevice::ReadOnly)) {
    payment_->setQrAsset(asset.readAll());
  }
  // payment_ is the context object, so Qt drops this connection when run() resets the payment
  // flow, and the lambda cannot be called with the pointer gone.
  QObject::connect(
      &app_, &QGuiApplication::applicationStateChanged, payment_.get(),
      [this](Qt::ApplicationState s) { payment_->setForeground(s == Qt::ApplicationActive); });
  engine_->rootContext()->setContextProperty(QStringLiteral("payment"), payment_.get());
  // The proxies page's state, fed from the application state once the actions exist
  // (feedProxiesPage); its presses go to the proxies action.
  proxiesBridge_ = new ui::ProxiesBridge(proxiesPageHooks(), engine_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("proxies"), proxiesBridge_);
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Velora/Shell/qml/Main.qml")));
  // The engine reports a load error by leaving the list of root objects empty. Returning here
  // keeps window_ null for the caller's test.
  if (engine_->rootObjects().isEmpty()) {
    common::log("the main window could not be built", common::LogLevel::error);
    QCoreApplication::exit(1);
    return;
  }
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  host_ = std::make_unique<shell::QtWindowHost>(window_);
  // The first function does nothing, and the second asks the window for a new frame.
  render_ = std::make_unique<shell::Render>(
      throttler_, shell::Render::Frames{[] {}, [this] { window_->requestUpdate(); }});
  shellWindow_ = std::make_unique<shell::Window>(*host_, *render_);
  schemes_ = platform::desktop::NewXdgUrlSchemes(
      dataHome().toStdString(), configHome().toStdString(), kAppId,
      QCoreApplication::applicationFilePath().toStdString());
  auto& settings = boot_->settings();
  models::WindowProps stored = settings.windowSetting.get();
  // Without --size the value is invalid and the stored size stands. With --size 800x600 the copy
  // gets 800 and 600; the settings container itself is not touched here.
  if (size_.isValid()) {
    stored.width = size_.width();
    stored.height = size_.height();
  }
  shell::Window::StartUp s;
  // run() has already taken the lock, so this only reports that it is still held and does not try
  // to take it a second time.
  s.acquireInstanceLock = [this] { return lock_.Held(); };
  s.registerScheme = [this](const std::string& scheme) {
    if (!schemes_->Register(scheme)) {
      common::log("url scheme " + scheme + " not registered", common::LogLevel::warning);
    }
  };
  // This ends the process directly, without exitApp and without the teardown in run().
  s.exitProcess = [](int code) { std::exit(code); };
  shellWindow_->init(stored, s);
  caption_ = std::make_unique<shell::WindowCaptionController>(
      *host_, [this](const shell::WindowCaptionState& c) { bridge_->setCaption(c); });
  bridge_->setCaption(caption_->state());
  shell::WindowContainer::Hooks wh;
  wh.stored = [this] { return boot_->settings().windowSetting.get(); };
  wh.store = [this](const models::WindowProps& p) { boot_->settings().windowSetting.set(p); };
  // Nothing is scheduled at this point: the geometry goes into the settings container through
  // store, and handleClose and exitApp call saveNow.
  wh.savePreferencesDebounce = [] {};
  // The two differ: handleClose may only hide the window to the tray, while handleExit ends the
  // program.
  wh.handleClose = [this] { handleClose(); };
  wh.handleExit = [this] { exitApp(true); };
  container_ = std::make_unique<shell::WindowContainer>(clock_, *host_, *shellWindow_, *render_,
                                                        std::move(wh));
  // One filter on the window feeds both objects: the container gets each event first, then the
  // caption.
  events_ = std::make_unique<shell::WindowEventFilter>(window_, [this](shell::WindowEvent e) {
    container_->onEvent(e);
    caption_->onEvent(e);
  });
  // The window is shown by the second phase; the first frame needs it on screen, so it is shown
  // here unless a silent launch was chosen, and the second phase decides again.
  if (!boot_->settings().appSetting.get().silentLaunch) shellWindow_->show();
}

// Builds the calls the proxies page makes into the program. Hooks that carry a completion call it
// even without actions_, so the page is not left waiting: delayTest calls done, and the provider
// calls answer with an error text.
ui::ProxiesBridge::Hooks Program::proxiesPageHooks() {
  ui::ProxiesBridge::Hooks h;
  h.changeProxyDebounce = [this](const std::string& group, const std::string& proxy) {
    if (actions_) actions_->proxies().changeProxyDebounce(group, proxy);
  };
  h.delayTest = [this](std::vector<models::Proxy> proxies, std::optional<std::string> url,
                       std::function<void()> done) {
    if (!actions_) return done();
    actions_->proxies().delayTest(std::move(proxies), std::move(url)).onComplete(std::move(done));
  };
  h.updateStyle = [this](const models::ProxiesStyleProps& style) {
    // The style goes into the settings and not back to the page directly. feedProxiesPage watches
    // this setting and returns the new value with the next set of inputs.
    boot_->settings().proxiesStyleSetting.set(style);
  };
  h.updateUnfold = [this](models::OrderedSet<std::string> set) {
    if (actions_) actions_->proxies().updateCurrentUnfoldSet(std::move(set));
  };
  h.updateCurrentGroupName = [this](const std::string& name) {
    if (actions_) actions_->proxies().updateCurrentGroupName(name);
  };
  // The provider calls answer with the core's error text, empty on success.
  auto answer = [](app::Future<std::string> f, ui::ProxiesBridge::Answer done) {
    // The callback holds its own copy of the future so that it can read the result. get() throws
    // when the call failed, and the exception's text then becomes the answer, in the same place as
    // an error text from the core.
    f.onComplete([f, done = std::move(done)] {
      try {
        done(f.get());
      } catch (const std::exception& e) {
        done(e.what());
      }
    });
  };
  h.updateProvider = [this, answer](const providers::ExternalProvider& p,
                                    ui::ProxiesBridge::Answer done) {
    // A text that is not empty counts as a failure for the page, so the call does not look like a
    // success.
    if (!actions_) return done("not ready");
    answer(actions_->proxies().updateProvider(p), std::move(done));
  };
  h.sideLoad = [this, answer](const providers::ExternalProvider& p, std::string content,
                              ui::ProxiesBridge::Answer done) {
    if (!actions_) return done("not ready");
    answer(actions_->proxies().sideLoadExternalProvider(p, std::move(content)), std::move(done));
  };
  h.updateGroupsDebounce = [this] {
    if (actions_) actions_->proxies().updateGroupsDebounce();
  };
  // A window-modal picker that does not block the event loop.
  h.pickFile = [](const QString& folder, std::function<void(const QString&)> done) {
    // The dialog deletes itself on closing. It is also the context object of both connections, so
    // they end together with it.
    auto* dialog = new QFileDialog(nullptr, QString(), folder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto picked = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [done, picked](const QString& file) {
                       *picked = true;
                       done(file);
                     });
    // finished is emitted after a choice as well as after a cancel. The shared flag tells them
    // apart, so done is called once: with the file, or with an empty string when nothing was
    // picked.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done, picked](int) {
      if (!*picked) done(QString());
    });
    dialog->open();
  };
  h.downloadsFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  h.notify = [this](const QString& text, const QString& level) {
    if (!notices_) return;
    // A level that is none of the three names is shown as info.
    const auto l = level == QLatin1String("error")     ? models::MessageLevel::error
                   : level == QLatin1String("warning") ? models::MessageLevel::warning
                   : level == QLatin1String("success") ? models::MessageLevel::success
                                                       : models::MessageLevel::info;
    notices_->show(text.toStdString(), std::nullopt, l);
  };
  return h;
}

// Keeps the proxies page in step with the application state. Whichever source changes, refresh
// collects all inputs anew and hands them over together, so the page does not see one new value
// beside an old one. It needs the bridge from setUpWindow and the containers from setUpActions.
void Program::feedProxiesPage() {
  auto& settings = boot_->settings();
  auto refresh = [this, &settings, bridge = QPointer<ui::ProxiesBridge>(proxiesBridge_)] {
    // The QML engine deletes the bridge while the containers being watched still exist; the
    // QPointer turns null then, and a late change is ignored.
    if (!bridge) return;
    const models::Profile* current =
        state::currentProfile(profiles_->list(), settings.currentProfileId.get());
    ui::ProxiesBridge::Inputs in;
    in.coreGroups = runtime_->groups.get();
    in.mode = settings.patchBrannocConfig.get().mode;
    in.selected = state::selectedMap(current);
    in.delays = runtime_->delayDataSource.get();
    in.pending = runtime_->pendingDelayTests.state().get();
    in.appTestUrl = settings.appSetting.get().testUrl;
    in.style = settings.proxiesStyleSetting.get();
    in.unfold = state::unfoldSet(current);
    // current is null when no stored profile matches the selected id. The group name is read
    // straight from the profile, so it needs the test and otherwise keeps its default.
    if (current) in.currentGroupName = current->currentGroupName;
    in.providers = runtime_->providers.get();
    in.updating = runtime_->updatingKeys.state().get();
    bridge->setInputs(std::move(in));
  };
  // The containers read in refresh are the ones watched here. An input added there without a watch
  // here would stay out of date on the page until something else changed.
  runtime_->groups.watch([refresh](const auto&) { refresh(); });
  runtime_->delayDataSource.watch([refresh](const auto&) { refresh(); });
  runtime_->pendingDelayTests.state().watch([refresh](const auto&) { refresh(); });
  runtime_->providers.watch([refresh](const auto&) { refresh(); });
  runtime_->updatingKeys.state().watch([refresh](const auto&) { refresh(); });
  settings.patchBrannocConfig.watch([refresh](const auto&) { refresh(); });
  settings.appSetting.watch([refresh](const auto&) { refresh(); });
  settings.proxiesStyleSetting.watch([refresh](const auto&) { refresh(); });
  settings.currentProfileId.watch([refresh](const auto&) { refresh(); });
  profiles_->state().watch([refresh](const auto&) { refresh(); });
  // The first fill, so the page does not have to wait for a change.
  refresh();
}

// Creates the containers, the profiles and the actions, then the gate that drives them from the
// account's state. boot_ must be initialised and authController_ must exist, as both are used
// directly here.
void Program::setUpActions() {
  debouncer_ = std::make_unique<common::Debouncer>(clock_);
  runtime_ = std::make_unique<providers::RuntimeContainers>(providers::AppState{}, clock_);
  profiles_ = std::make_unique<actions::Profiles>(&boot_->database(), boot_->profiles());
  files_ = std::make_unique<app::ProfileFiles>(paths_, boot_->request());
  coreApi_ = std::make_unique<actions::RealCoreApi>(boot_->coreService(), boot_->coreController(),
                                                    paths_.homeDir);
  global_.packageUa = boot_->package().ua();
  // Desktop systems scale text through the display's pixel ratio, which Qt already applies, so
  // the platform's own text factor is 1.
  themeFollower_ = std::make_unique<actions::ThemeFollower>(
      global_, boot_->settings().themeSetting, [] { return 1.0; }, shell::qtTextLayout());
  // The start action gets its failure sentence from the same function as the gate, under the step
  // name startCore, so a notice and the sync error describe one failure in the same words.
  global_.coreStartFailureText = [](const std::exception_ptr& failure) {
    return ui::syncFailureText("startCore", failure).toStdString();
  };
  // The actions exist before the notices do; a message that arrives in between is dropped.
  global_.notify = [this](const std::string& text, models::MessageLevel level) {
    if (notices_) notices_->show(text, std::nullopt, level);
  };
  // The context mostly holds raw pointers to members of this class. They are declared before
  // actions_, so they are still alive when the actions are destroyed.
  actions::ActionContext c;
  c.clock = &clock_;
  c.debouncer = debouncer_.get();
  c.global = &global_;
  c.settings = &boot_->settings();
  c.runtime = runtime_.get();
  c.profiles = profiles_.get();
  c.core = coreApi_.get();
  c.paths = paths_;
  c.files = files_.get();
  c.database = &boot_->database();
  c.authorized = [this] {
    return authController_->current().phase == authorized::AuthPhase::authorized;
  };
  c.ensureAuthorized = [this] { return authController_->ensureAuthorized(false); };
  actions_ = std::make_unique<actions::Actions>(c);

  // The gate decides when and in which order these run. A full preparation takes attach,
  // startCore, fetchProfile, installProfile and initStatus; one caused by a new profile revision
  // takes only the two profile steps.
  ui::Gate::Steps g;
  g.attach = [this] { return boot_->attach(); };
  // The start action reports a core that did not start with a notice and ends normally; the
  // preparation stops there with its own sentence instead of waiting on a core that is not there.
  g.startCore = [this] { return app::spawn(startCoreForGate()); };
  g.fetchProfile = [this] { return authController_->fetchProfile(); };
  g.installProfile = [this](std::string text) {
    return actions_->profiles().installAuthorizedProfile(std::move(text));
  };
  g.initStatus = [this] { return actions_->setup().initStatus(); };
  g.stopForAuthorization = [this] { return actions_->core().stopForAuthorization(); };
  gate_ = std::make_unique<ui::Gate>(std::move(g));
  // This is what brings the application up or down: each state passed on lets the gate start a
  // preparation when the phase becomes authorized, or stop what was brought up when it leaves that
  // phase.
  authController_->state().watch([this](const authorized::AuthStatePtr& s) {
    if (gate_ && s) gate_->onState(*s);
  });
  // The start button reads whether a profile exists and whether the proxy runs.
  auto refreshRunning = [this] {
    // Both facts are sent on every call, because the button depends on the two together. The
    // watches on the run time and on the profiles therefore share this function.
    bridge_->setRunning(runtime_->runTime.get().has_value(), !profiles_->list().empty());
  };
  runtime_->runTime.watch([refreshRunning](const auto&) { refreshRunning(); });
  runtime_->traffics.watch([this](const providers::FixedList<models::Traffic>& ring) {
    bridge_->setTraffic({ring.list().begin(), ring.list().end()});
  });
  profiles_->state().watch([refreshRunning](const auto&) { refreshRunning(); });
}

void Program::setUpTray() {
  // The native side and the tray need each other. The native side is built first with a callback
  // that tests tray_, then the tray takes a reference to it.
  trayNative_ = std::make_unique<shell::QtTrayNative>(
      [this](std::string_view method, const boost::json::value& args) {
        if (tray_) tray_->onNativeCall(method, args);
      });
  // Turns a relative name into a resource path: icon.png becomes :/qt/qml/Velora/Shell/icon.png.
  tray_ = std::make_unique<shell::Tray>(*trayNative_, kAppId, [](std::string_view asset) {
    return std::string(":/qt/qml/Velora/Shell/") + std::string(asset);
  });
  shell::TrayActions a;
  a.showWindow = [this] { shellWindow_->show(); };
  a.toggleRunning = [this] { actions_->common().toggleRunning(); };
  a.changeMode = [this](models::Mode mode) { actions_->setup().changeMode(mode); };
  // TUN has no switch in this program yet.
  a.updateTun = [] {};
  a.updateSystemProxy = [this] { switchSystemProxy(); };
  a.updateAutoLaunch = [this] { switchAutoLaunch(); };
  a.copyToClipboard = [this](const std::string& text) {
    bridge_->copyText(QString::fromStdString(text));
  };
  a.handleExit = [this] { exitApp(true); };
  // qtTrId needs a string that ends in a null byte, which a string_view does not promise. The
  // temporary copy lives until the full expression has ended, long enough for the lookup.
  appTray_ = std::make_unique<shell::AppTray>(*tray_, std::move(a), [](std::string_view key) {
    return qtTrId(std::string(key).c_str()).toStdString();
  });
}

// Connects the settings and the running state to the system proxy, the hotkeys, the tray and the
// language. It expects setUpWindow, setUpActions and setUpTray to have run, since it dereferences
// shellWindow_, render_, runtime_ and tray_.
void Program::setUpDesktopManagers() {
  auto& settings = boot_->settings();
  // The system proxy follows the proxy's running state, the user's switch, the bypass list and
  // the mixed port; the first state clears what a run that ended abruptly may have left set.
  systemProxy_ = platform::desktop::NewGSettingsSystemProxy();
  proxyManager_ = std::make_unique<shell::ProxyManager>(*systemProxy_);
  // Reads the four fields afresh on each call instead of using the value that changed, so the
  // three watches below can share it and the manager gets a complete state.
  auto proxyState = [this] {
    const auto& net = boot_->settings().networkSetting.get();
    shell::ProxyState st;
    st.isStart = running();
    st.systemProxy = net.systemProxy;
    st.bassDomain = net.bypassDomain;
    st.port = static_cast<int>(boot_->settings().patchBrannocConfig.get().mixedPort);
    proxyManager_->onProxyState(st);
  };
  runtime_->runTime.watch([proxyState](const auto&) { proxyState(); });
  settings.networkSetting.watch([proxyState](const auto&) { proxyState(); });
  settings.patchBrannocConfig.watch([proxyState](const auto&) { proxyState(); });
  proxyState();

  // Global hotkeys: presses arrive on the backend's thread and run on the event loop.
  auto hk = platform::hotkeys::NewX11HotKeys();
  if (hk) {
    hotkeys_ = std::move(*hk);
  } else {
    // The start goes on without a backend. hotkeys_ stays null, and the hotkey manager is built
    // with that null pointer.
    common::log("hotkey events unavailable: " + hk.error().Text(), common::LogLevel::warning);
  }
  hotKeyManager_ = std::make_unique<shell::HotKeyManager>(hotkeys_.get(), [this](models::HotAction a) {
    QMetaObject::invokeMethod(&app_, [this, a] { runHotAction(a); }, Qt::QueuedConnection);
  });
  settings.hotKeyActions.watch([this](const auto& list) { hotKeyManager_->onHotKeyActions(list); });
  hotKeyManager_->onHotKeyActions(settings.hotKeyActions.get());

  // The tray is rebuilt when what it shows changes; its clicks go through the manager.
  trayManager_ = std::make_unique<shell::TrayManager>(
      *tray_, *render_, [this] { shellWindow_->show(); },
      [this] { return appTray_ ? appTray_->update(trayState()) : orvane::Ok(); });
  // A local function in spite of its trailing underscore: it passes a fresh snapshot from the
  // member trayState() to the tray manager, whichever of the four sources below has changed.
  auto trayState_ = [this] { trayManager_->onTrayState(trayState()); };
  runtime_->runTime.watch([trayState_](const auto&) { trayState_(); });
  settings.appSetting.watch([trayState_](const auto&) { trayState_(); });
  settings.networkSetting.watch([trayState_](const auto&) { trayState_(); });
  settings.patchBrannocConfig.watch([trayState_](const auto&) { trayState_(); });

  // The language in effect is the user's choice, else the platform's; it is published after the
  // next frame, and the tray's texts follow a change of language.
  localeFollower_ = std::make_unique<actions::LocaleFollower>(
      settings.appSetting, *runtime_, ui::systemMessageLocale().toStdString(),
      [this](std::function<void()> f) { afterNextFrame(std::move(f)); });
  runtime_->loadedLocale.watch([this](const std::optional<std::string>& locale) {
    if (locale) trayManager_->onLocale(*locale);
  });
  // Covers a locale that was already published before the watch above was set; while it is still
  // empty there is nothing to pass on.
  if (const auto& locale = runtime_->loadedLocale.get()) trayManager_->onLocale(*locale);
}

// Creates the derived containers and the listener of the core's events, then ties the listener's
// manager to the settings. It runs after setUpDesktopManagers and before setUpStateManagers, which
// needs derived_.
void Program::setUpCoreEvents() {
  auto& settings = boot_->settings();
  derived_ = std::make_unique<actions::DerivedContainers>(settings, *runtime_, *profiles_);
  // The actions were built earlier with a pointer to global_, so the derived container reaches
  // them through this field and must be in place before feedProxiesPage and the hooks below use
  // them.
  global_.container = &derived_->container;
  feedProxiesPage();
  ui::CoreEvents::Hooks h;
  h.updateGroupsDebounce = [this] { actions_->proxies().updateGroupsDebounce(); };
  // An active application is what counts as resumed here; a window that is visible but does not
  // have the focus does not.
  h.resumed = [this] { return app_.applicationState() == Qt::ApplicationActive; };
  h.errorNotice = [this](const std::string& text) {
    notices_->show(text, std::nullopt, models::MessageLevel::error);
  };
  h.nextFrame = [this](std::function<void()> f) { afterNextFrame(std::move(f)); };
  // The hook is a plain function, so the setup is started and its result dropped on purpose.
  h.fullSetup = [this] { (void)actions_->setup().fullSetup(); };
  h.updateConfigDebounce = [this] { actions_->setup().updateConfigDebounce(); };
  h.startLog = [this] { boot_->coreController().startLog(); };
  h.stopLog = [this] { boot_->coreController().stopLog(); };
  coreEvents_ = std::make_unique<ui::CoreEvents>(*debouncer_, throttler_, *runtime_, *coreApi_,
                                                 std::move(h));
  // From here on core events are delivered to the listener. run() takes it off again before
  // deleting it.
  coreEventManager_.addListener(coreEvents_.get());

  // The settings the running core follows; each reaction is handed the current value first.
  shell::CoreManager& m = coreEvents_->manager();
  settings.currentProfileId.watch([&m](const auto& id) { m.onCurrentProfileId(id); });
  m.onCurrentProfileId(settings.currentProfileId.get());
  // The parameters travel as JSON text. The first value below is serialized the same way, so the
  // manager gets the same form from both.
  derived_->updateParams.watch(
      [&m](const boost::json::object& p) { m.onUpdateParams(boost::json::serialize(p)); });
  m.onUpdateParams(boost::json::serialize(derived_->updateParams.get()));
  settings.appSetting.watch([&m](const auto& a) { m.onOpenLogs(a.openLogs); });
  m.onOpenLogs(settings.appSetting.get().openLogs);
}

// Wires the state managers: listening and rendering by the application's state, the IP check, the
// fetching of groups, and the reaction to network changes. It comes last in start() because it
// uses actions_, render_ and derived_.
void Program::setUpStateManagers() {
  auto& settings = boot_->settings();
  shell::AppStateManager::Hooks h;
  h.updateGroupsDebounce = [this] { actions_->proxies().updateGroupsDebounce(); };
  h.isStart = [this] { return running(); };
  // The call to the core is a coroutine; spawn starts it without waiting, and the result is not
  // looked at.
  h.stopListener = [this] { (void)app::spawn(coreApi_->stopListener()); };
  h.startListener = [this] { (void)app::spawn(coreApi_->startListener()); };
  // A new IP check is requested by raising this counter. The watch on it below hands the new
  // number to the manager, so a repeated request is still a change.
  h.addCheckIpNum = [this] { providers::add(runtime_->checkIpNum); };
  h.renderResume = [this] { render_->resume(); };
  h.nextFrame = [this](std::function<void()> f) { afterNextFrame(std::move(f)); };
  // The IP check behind the dashboard's network detection, through the program's HTTP policy.
  actions::NetworkDetection::Options nd;
  nd.clock = &clock_;
  nd.debouncer = debouncer_.get();
  nd.lookup = [this](app::CancelToken token) { return boot_->request().checkIp(std::move(token)); };
  // The start-up's own flag: it is the one set once the start-up has attached.
  nd.isInit = [this] { return boot_->appState().init.get(); };
  nd.isStart = [this] { return running(); };
  networkDetection_ = std::make_unique<actions::NetworkDetection>(std::move(nd));
  h.startCheck = [this] { networkDetection_->startCheck(); };
  appState_ = std::make_unique<shell::AppStateManager>(*debouncer_, std::move(h));

  // A new check is asked for (start-up done, connectivity changed, core restarted) while the
  // dashboard shows the detection.
  auto checkIp = [this] {
    // The number, the presence of the widget and the start-up flag are passed together, because a
    // change in any of them leads here. The widget counts as present when the dashboard's list
    // contains it.
    const auto& widgets = boot_->settings().appSetting.get().dashboardWidgets;
    shell::AppStateManager::CheckIp c;
    c.checkIpNum = static_cast<int>(runtime_->checkIpNum.get());
    c.containsDetection = std::find(widgets.begin(), widgets.end(),
                                    models::DashboardWidget::networkDetection) != widgets.end();
    c.isInit = boot_->appState().init.get();
    appState_->onCheckIp(c);
  };
  runtime_->checkIpNum.watch([checkIp](const auto&) { checkIp(); });
  boot_->appState().init.watch([checkIp](const auto&) { checkIp(); });
  settings.appSetting.watch([checkIp](const auto&) { checkIp(); });
  checkIp();

  // Groups are fetched again when the proxies page opens or their order changes.
  auto groups = [this] {
    shell::AppStateManager::NeedUpdateGroups g;
    // The page, the sort counter and the sort type form one value; the type is sent as the text of
    // its enumerator's number.
    g.isProxies = runtime_->currentPageLabel.get() == providers::PageLabel::proxies;
    g.sortNum = static_cast<int>(runtime_->sortNum.get());
    g.sortType = std::to_string(
        static_cast<int>(boot_->settings().proxiesStyleSetting.get().sortType));
    appState_->onNeedUpdateGroups(g);
  };
  runtime_->currentPageLabel.watch([groups](const auto&) { groups(); });
  runtime_->sortNum.watch([groups](const auto&) { groups(); });
  settings.proxiesStyleSetting.watch([groups](const auto&) { groups(); });
  groups();
  derived_->suspend.watch([this](bool s) { appState_->onSuspend(s); });
  appState_->onSuspend(derived_->suspend.get());
  QObject::connect(&app_, &QGuiApplication::applicationStateChanged, &app_,
                   [this](Qt::ApplicationState s) {
                     // Maps the four Qt states one to one, with Qt's suspended becoming paused.
                     switch (s) {
                       case Qt::ApplicationActive:
                         appState_->onLifecycle(shell::Lifecycle::resumed);
                         break;
                       case Qt::ApplicationInactive:
                         appState_->onLifecycle(shell::Lifecycle::inactive);
                         break;
                       case Qt::ApplicationHidden:
                         appState_->onLifecycle(shell::Lifecycle::hidden);
                         break;
                       case Qt::ApplicationSuspended:
                         appState_->onLifecycle(shell::Lifecycle::paused);
                         break;
                     }
                   });

  // Connectivity: the kernel's links and addresses, the Wi-Fi name only while some network is
  // excluded, and the program's reaction (local address, IP check).
  connectivityReaction_ = std::make_unique<app::ConnectivityReaction>(
      [this] { runtime_->localIp.set(shell::preferredLocalIp(shell::localInterfaces())); },
      [this] { providers::add(runtime_->checkIpNum); });
  shell::ConnectivityManager::Hooks ch;
  // The name is read and answered within the call itself, so the publish hook does not depend on a
  // later turn of the event loop.
  ch.getSsid = [](auto answer) { answer(platform::netwatch::CurrentSsid(), std::nullopt); };
  ch.publish = [this](std::optional<std::string> ssid) { runtime_->currentSSID.set(ssid); };
  ch.onChange = [this](const std::vector<shell::ConnectionKind>& kinds) {
    std::vector<app::ConnectivityResult> results;
    // Converts one list of connection kinds into the other with order and repeats kept, so two
    // wifi links give two wifi entries. A value that matches no case adds nothing.
    for (auto k : kinds) {
      switch (k) {
        case shell::ConnectionKind::wifi: results.push_back(app::ConnectivityResult::wifi); break;
        case shell::ConnectionKind::ethernet:
          results.push_back(app::ConnectivityResult::ethernet);
          break;
        case shell::ConnectionKind::mobile:
          results.push_back(app::ConnectivityResult::mobile);
          break;
        case shell::ConnectionKind::vpn: results.push_back(app::ConnectivityResult::vpn); break;
        case shell::ConnectionKind::bluetooth:
          results.push_back(app::ConnectivityResult::bluetooth);
          break;
        case shell::ConnectionKind::other: results.push_back(app::ConnectivityResult::other); break;
        case shell::ConnectionKind::none: results.push_back(app::ConnectivityResult::none); break;
      }
    }
    connectivityReaction_->changed(results);
  };
  connectivity_ = std::make_unique<shell::ConnectivityManager>(std::move(ch));
  // Only whether the list is empty matters to the manager, not which names are in it.
  settings.excludeSSIDs.watch(
      [this](const std::vector<std::string>& list) { connectivity_->onExcludedEmpty(list.empty()); });
  connectivity_->onExcludedEmpty(settings.excludeSSIDs.get().empty());
  // The watcher's kinds have no mobile or bluetooth case, so those two do not come from here. The
  // lambda captures nothing and is copied into the watcher's callback, which is used long after
  // this function has returned.
  auto toKinds = [](const std::vector<platform::netwatch::Kind>& in) {
    std::vector<shell::ConnectionKind> out;
    for (auto k : in) {
      switch (k) {
        case platform::netwatch::Kind::wifi: out.push_back(shell::ConnectionKind::wifi); break;
        case platform::netwatch::Kind::ethernet:
          out.push_back(shell::ConnectionKind::ethernet);
          break;
        case platform::netwatch::Kind::vpn: out.push_back(shell::ConnectionKind::vpn); break;
        case platform::netwatch::Kind::other: out.push_back(shell::ConnectionKind::other); break;
        case platform::netwatch::Kind::none: out.push_back(shell::ConnectionKind::none); break;
      }
    }
    return out;
  };
  // The current connections are the first list, as a change from nothing.
  connectivity_->onConnectivity(
      toKinds(platform::netwatch::KindsOf(platform::netwatch::ListInterfaces())));
  auto watcher = platform::netwatch::WatchLinux([this, toKinds](std::vector<platform::netwatch::Kind> k) {
    // Reported on the watcher's thread; handled on the event loop.
    QMetaObject::invokeMethod(
        &app_, [this, kinds = toKinds(k)] { connectivity_->onConnectivity(kinds); },
        Qt::QueuedConnection);
  });
  // If watching fails, the list reported just above remains the only one, and the program keeps
  // running with it.
  if (watcher) {
    netWatcher_ = std::move(*watcher);
  } else {
    common::log("connectivity changes unavailable: " + watcher.error().Text(),
                common::LogLevel::warning);
  }
}

// Runs f once on the application's thread, after a frame has been shown or, without a visible
// window, on the next turn of the event loop. It returns before f has run in both cases.
void Program::afterNextFrame(std::function<void()> f) {
  // A hidden window draws no frame: the work runs on the next turn of the event loop instead.
  if (!window_ || !window_->isVisible()) {
    QTimer::singleShot(0, &app_, std::move(f));
    return;
  }
  // Queued because the render thread may emit the signal, and single shot so that f does not run
  // again with each later frame.
  QObject::connect(window_, &QQuickWindow::frameSwapped, &app_, std::move(f),
                   static_cast<Qt::ConnectionType>(Qt::QueuedConnection |
                                                   Qt::SingleShotConnection));
  // A still scene draws nothing by itself, so without this request f could wait until something on
  // screen happens to change.
  window_->requestUpdate();
}

// Called through a queued call from the hotkey manager's callback, so it may use the window and
// the actions directly.
void Program::runHotAction(models::HotAction a) {
  switch (a) {
    case models::HotAction::start:
      actions_->common().toggleRunning();
      break;
    case models::HotAction::view:
      shellWindow_->toggle();
      break;
    case models::HotAction::mode:
      actions_->common().updateMode();
      break;
    case models::HotAction::proxy:
      switchSystemProxy();
      break;
    case models::HotAction::tun:
      break;  // TUN has no switch in this program yet
  }
}

// Only the stored switch is flipped. The watches on networkSetting in setUpDesktopManagers then
// bring the proxy manager and the tray up to date.
void Program::switchSystemProxy() {
  auto net = boot_->settings().networkSetting.get();
  net.systemProxy = !net.systemProxy;
  boot_->settings().networkSetting.set(std::move(net));
}

// Unlike the system proxy, the autostart entry has no watch in the set-up functions here, so it is
// updated right after the setting. The new value is read before the struct is moved away.
void Program::switchAutoLaunch() {
  auto app = boot_->settings().appSetting.get();
  app.autoLaunch = !app.autoLaunch;
  const bool on = app.autoLaunch;
  boot_->settings().appSetting.set(std::move(app));
  if (autoLaunch_) autoLaunch_->UpdateStatus(on);
}

// Builds a snapshot of what the tray shows. Nothing is cached, so the tray menu and the tray
// manager see the settings as they are at the time of the call.
shell::TrayState Program::trayState() const {
  shell::TrayState s;
  const auto& app = boot_->settings().appSetting.get();
  s.autoLaunch = app.autoLaunch;
  s.showTrayTitle = app.showTrayTitle;
  s.isStart = running();
  s.systemProxy = boot_->settings().networkSetting.get().systemProxy;
  s.mode = boot_->settings().patchBrannocConfig.get().mode;
  s.port = static_cast<int>(boot_->settings().patchBrannocConfig.get().mixedPort);
  return s;
}

// The second phase. A failure is only logged and the window stays; when the account is authorized,
// the gate's full preparation calls attach again and reports its own failure to the user.
QCoro::Task<void> Program::attachAfterFirstFrame() {
  try {
    co_await boot_->attach();
  } catch (const std::exception& e) {
    common::log(std::string("start-up attach failed: ") + e.what(), common::LogLevel::warning);
  }
}

QCoro::Task<bool> Program::askDialog(QString title, QString text, QString confirm, QString cancel,
                                     bool dismissible) {
  // Without a window there is nobody to answer: not confirmed.
  if (!bridge_ || !window_) co_return false;
  ui::ShellBridge* bridge = bridge_.get();
  bridge->requestDialog(title, text, confirm, cancel, dismissible);
  // The coroutine is suspended until the QML side answers. The event loop goes on running, so the
  // dialog can be drawn and clicked.
  const bool answer = co_await qCoro(bridge, &ui::ShellBridge::dialogAnswered);
  co_return answer;
}

// Shows Main.qml as a failure screen when init failed. setUpWindow has not run, so this makes its
// own bridge, with a fixed English locale and no hooks, and works without settings or actions.
void Program::showInitFailure(const QString& failure, const QString& trace) {
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), nullptr);
  bridge_ = std::make_unique<ui::ShellBridge>(QStringLiteral("en_US"), ui::ShellBridge::Hooks{});
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), bridge_.get());
  // Has to come before load, as initial properties are applied while the root object is being
  // created.
  engine_->setInitialProperties(
      {{"initFailed", true}, {"failure", failure}, {"stackTrace", trace}});
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Velora/Shell/qml/Main.qml")));
  if (engine_->rootObjects().isEmpty()) return;
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  // The failure screen has no header: the system's frame is kept so the window can be closed.
  window_->setFlags(Qt::Window);
  // Without a usable --size the failure window is 680 by 580.
  window_->resize(size_.isValid() ? size_ : QSize(680, 580));
  window_->show();
  window_->requestActivate();
  armScreenshot();
}

void Program::handleClose() {
  // With minimizeOnExit the window hides to the tray, from which it comes back. Without a tray
  // a hidden window could only come back through a second start, while the proxy kept running
  // unseen: closing then ends the program.
  const bool minimise = boot_ && boot_->settings().appSetting.get().minimizeOnExit;
  if (minimise && QSystemTrayIcon::isSystemTrayAvailable()) {
    // The settings are saved on hiding as well as on exit, since the program may stay in the tray
    // for a long time afterwards.
    boot_->settings().saveNow();
    if (shellWindow_) shellWindow_->hide();
    return;
  }
  exitApp(true);
}

QCoro::Task<void> Program::startCoreForGate() {
  auto started = actions_->core().startCore();
  co_await started;
  // Awaiting the start does not prove that it worked, so the status is checked. The exception
  // makes the gate stop at its startCore step and show the text for a core that did not start.
  if (runtime_->coreStatus.get() != providers::CoreStatus::connected) {
    throw app::DesktopCoreFailure("start_failed", app::DesktopCorePhase::failed, 0);
  }
}

void Program::exitOnSignals() {
  // Close-on-exec keeps child processes from inheriting the pipe. Non-blocking mode keeps the
  // signal handler from hanging on a full pipe and lets the reading loop below stop when the pipe
  // is empty.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    common::log("exit signals not handled: no pipe", common::LogLevel::warning);
    return;
  }
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app_);
  QObject::connect(notifier, &QSocketNotifier::activated, &app_, [this] {
    char sig = 0;
    // Empties the pipe, so several signals lead to one exit. sig keeps the last byte read: SIGINT
    // followed by SIGTERM logs 15 on Linux.
    while (::read(gSignalPipe[0], &sig, 1) == 1) {
    }
    common::log("exit on signal " + std::to_string(static_cast<int>(sig)));
    exitApp(true);
  });
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  // System calls that a signal interrupts are restarted where the system supports it, instead of
  // failing with EINTR in code that does not expect it.
  sa.sa_flags = SA_RESTART;
  // The handlers go in last, once the pipe and its reader are ready. Until then these signals keep
  // their earlier effect.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Brings the window to the front for a second start. Before the window exists the wish is only
// noted, and start() calls this again once setUpWindow is done.
void Program::showWindow() {
  if (!shellWindow_ || !window_) {
    showWhenReady_ = true;
    return;
  }
  if (window_->windowStates() & Qt::WindowMinimized) {
    // Only the minimised flag is cleared, so a window that was maximised before comes back
    // maximised.
    window_->setWindowStates(window_->windowStates().setFlag(Qt::WindowMinimized, false));
  }
  shellWindow_->show();
  window_->raise();
  window_->requestActivate();
}

// Saves if asked, clears the system proxy, removes the tray and stops the event loop. It can be
// called at any point of the start, so each object is tested before use; a false save leaves the
// stored settings as they are.
void Program::exitApp(bool save) {
  // Before the stored settings were read (an exit signal during the start) there is nothing of
  // the user's to save, and saving would write defaults over them.
  if (save && boot_ && shellWindow_) boot_->settings().saveNow();
  // Every exit clears the system proxy; a later start sets it again when the proxy runs.
  if (systemProxy_) (void)systemProxy_->StopProxy();
  if (appTray_) (void)appTray_->shutdown();
  // This only asks the event loop to end. The caller goes on, and the teardown follows in run()
  // after exec has returned.
  QCoreApplication::exit(0);
}

// Called from the normal start and from the failure screen, so an unattended run also gets a
// picture of a failed start. It does nothing unless --screenshot was given.
void Program::armScreenshot() {
  if (screenshot_.isEmpty() || !window_) return;
  // Entrances take at most 500 ms; grab once they are over.
  clock_.schedule(std::chrono::milliseconds(1200), [this] {
    QImage image = window_->grabWindow();
    const bool ok = image.save(screenshot_);
    std::printf("screenshot %s %s\n", qPrintable(screenshot_), ok ? "saved" : "FAILED");
    std::fflush(stdout);
    // Leaves without exitApp, so this path does not save the preferences. The exit code tells the
    // calling script whether the file was written.
    QCoreApplication::exit(ok ? 0 : 1);
  });
}

#ifdef VELORA_AUTOMATION
void Program::setUpAutomation() {
  // Without a socket path the test control is not created at all, even in a build that contains
  // it.
  if (seams.automation.isEmpty()) return;
  automation_ = std::make_unique<ui::Automation>(*engine_);
  // What a test reads of the application state beside the screens.
  automation_->addCommand("state", [this](const QJsonObject&) {
    QJsonObject s;
    s["running"] = running();
    s["pid"] = static_cast<qint64>(QCoreApplication::applicationPid());
    s["profiles"] = static_cast<int>(profiles_->list().size());
    // The id is optional; no selected profile becomes a JSON null, not a zero that could be taken
    // for an id.
    s["currentProfileId"] = QJsonValue::fromVariant(
        boot_->settings().currentProfileId.get()
            ? QVariant::fromValue(static_cast<qint64>(*boot_->settings().currentProfileId.get()))
            : QVariant());
    s["mixedPort"] = static_cast<int>(boot_->settings().patchBrannocConfig.get().mixedPort);
    const auto& total = runtime_->totalTraffic.get();
    s["totalUp"] = total.up;
    s["totalDown"] = total.down;
    return s;
  });
  automation_->addCommand("groups", [this](const QJsonObject&) {
    QJsonArray out;
    for (const auto& g : runtime_->groups.get()) {
      QJsonArray names;
      for (const auto& p : g.all) names << QString::fromStdString(p.name);
      out << QJsonObject{{"name", QString::fromStdString(g.name)},
                         {"now", QString::fromStdString(g.now.value_or(""))},
                         {"all", names}};
    }
    return out;
  });
  // The measured delays of one proxy by test address (null: tested, no answer).
  automation_->addCommand("delays", [this](const QJsonObject& r) {
    const std::string name = r.value("proxy").toString().toStdString();
    QJsonObject out;
    for (const auto& [url, byName] : runtime_->delayDataSource.get()) {
      auto it = byName.find(name);
      // An address that has no entry for the proxy is left out of the answer, which keeps "not
      // tested" apart from the null of a test without an answer.
      if (it == byName.end()) continue;
      out[QString::fromStdString(url)] =
          it->second ? QJsonValue(static_cast<qint64>(*it->second)) : QJsonValue();
    }
    return out;
  });
  // A test that cannot connect finds the reason in the log; the program itself runs on.
  if (!automation_->listen(seams.automation)) {
    common::log("automation socket not available", common::LogLevel::error);
  }
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kAppId));
  QApplication::setApplicationVersion(QStringLiteral(VELORA_APP_VERSION));
  // The program has to live on in the tray when its window is hidden or closed. Its end comes from
  // exitApp or another explicit exit call.
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser cli;
  cli.addHelpOption();
  QCommandLineOption size("size", "window size WxH", "size");
  QCommandLineOption shot("screenshot", "grab the window to a file and exit", "file");
  cli.addOptions({size, shot});
#ifdef VELORA_AUTOMATION
  QCommandLineOption automation("automation", "the test's control socket", "path");
  QCommandLineOption accountUrl("account-url", "the test's account service", "url");
  QCommandLineOption accountCa("account-ca", "the test account service's CA (PEM)", "file");
  cli.addOptions({automation, accountUrl, accountCa});
#endif
  // Ends the process by itself for --help and for an option it does not know, so the lines below
  // see only valid options.
  cli.process(app);
  // A default QSize is invalid, which the window set-up takes as the sign that no size was asked
  // for.
  QSize wanted;
  if (cli.isSet(size)) {
    const QStringList wh = cli.value(size).split('x');
    // 800x600 splits into "800" and "600" and gives a size of 800 by 600. value() returns an empty
    // string for a missing part, so the index cannot run past the list.
    wanted = QSize(wh.value(0).toInt(), wh.value(1).toInt());
  }
  // Declared after app and therefore destroyed before it, so its Qt objects go while the
  // application object still exists.
  Program program(app, wanted, cli.value(shot));
#ifdef VELORA_AUTOMATION
  // Set before run(), as the account client and the control socket read these fields while the
  // program starts.
  program.seams = {cli.value(automation), cli.value(accountUrl), cli.value(accountCa)};
#endif
  return program.run();
}
