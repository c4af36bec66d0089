#include "app/program/app_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoroSignal>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "app/common/common.h"
#include "app/program/controller_auth_view.h"
#include "app/shell/file_pickers.h"
#include "app/shell/message_locale.h"
#include "app/shell/text_layout.h"
#include "app/widgets/kit.h"
#ifdef VELORA_AUTOMATION
#include <QJsonArray>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSslCertificate>

#include "app/program/automation.h"
#endif

namespace velora::root {

namespace {

// SIGTERM, SIGINT and SIGHUP end the program as its own exit does (preferences saved, system
// proxy cleared, core closed): the handler only writes the signal's number to a pipe that the
// event loop reads.
int gSignalPipe[2] = {-1, -1};
void onExitSignal(int sig) {
  const char byte = static_cast<char>(sig);
  const int saved = errno;
  if (::write(gSignalPipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

QString dataHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation); }
QString configHome() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

void installTranslations(QApplication& app, const QString& locale) {
  // The English catalogue holds every text; a language's catalogue is searched first and falls
  // back to it for what it does not translate.
  auto* english = new QTranslator(&app);
  if (english->load(QStringLiteral(":/i18n/velora_en.qm"))) app.installTranslator(english);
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

}  // namespace

AppRoot::AppRoot(QApplication& app, Options options) : app_(app), options_(std::move(options)) {}

AppRoot::~AppRoot() = default;

int AppRoot::run() {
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
    if (locked.error().Code() == std::errc::resource_unavailable_try_again ||
        locked.error().Code() == std::errc::operation_would_block) {
      const bool shown = ui::InstanceChannel::askToShow(channelPath, 5000);
      common::log(shown ? "another instance owns the data directory; its window was shown"
                        : "another instance owns the data directory and did not answer");
      return 0;
    }
    const QString why =
        qtTrId("dataDirUnavailable").arg(home, QString::fromStdString(locked.error().Text()));
    std::fprintf(stderr, "%s\n", qPrintable(why));
    // The screenshot tool runs unattended: the console message is all it gets.
    if (!options_.screenshot.isEmpty()) return 1;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Velora"), why, QMessageBox::Ok);
    box.exec();
    return 1;
  }
  if (!channel_.listen(channelPath)) {
    common::log("instance channel not available at " + channelPath.toStdString(),
                common::LogLevel::warning);
  }
  QObject::connect(&channel_, &ui::InstanceChannel::showRequested, &app_, [this] { showWindow(); });
  exitOnSignals();
  kitEnv_ = std::make_unique<widgets::KitEnvironment>(clock_);
  engine_ = std::make_unique<QQmlApplicationEngine>();
  widgets::installKit(*engine_, *kitEnv_, nullptr);
  starting_.emplace(start());
  const int code = app_.exec();
  // The modules stop following before the parts they follow go; the window and its bindings go
  // before the objects they read.
  connectivity_.reset();
  appStateWiring_.reset();
  coreLink_.reset();
  trayWiring_.reset();
  hotKeyWiring_.reset();
  systemProxyWiring_.reset();
  proxiesFeed_.reset();
  shellStatus_.reset();
  if (coreListener_) coreEvents_.removeListener(coreListener_.get());
  coreListener_.reset();
  // The network watcher's thread ends before the manager it posts to.
  netWatcher_.reset();
  events_.reset();
#ifdef VELORA_AUTOMATION
  automation_.reset();
#endif
  engine_.reset();
  payment_.reset();
  auth_.reset();
  return code;
}

QCoro::Task<void> AppRoot::start() {
  app::Bootstrap::Options o;
  o.paths = paths_;
  o.package.version = QCoreApplication::applicationVersion().toStdString();
  o.platformLocale = ui::systemMessageLocale().toStdString();
  o.isStart = [this] { return running(); };
  o.suspended = [] { return false; };
  o.clock = &clock_;
  o.ids = &ids_;
  app::HelperClient::Options ho;
  ho.clock = &clock_;
#ifdef VELORA_AUTOMATION
  if (options_.helperPort > 0) ho.port = options_.helperPort;
#endif
  helper_ = std::make_unique<app::HelperClient>(std::move(ho));
  o.core.helper = helper_.get();
  o.core.events = &coreEvents_;
  app::StartHooks h;
  h.updateTray = [this]() -> QCoro::Task<void> {
    if (appTray_) appTray_->update(wiring::trayState(boot_->settings(), *runtime_));
    co_return;
  };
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
    co_await boot_->init(0);
  } catch (const std::exception& e) {
    showInitFailure(QString::fromUtf8(e.what()), QStringLiteral("Bootstrap.init"));
    co_return;
  }
  buildWindow();
  if (!window_) co_return;
  if (showWhenReady_) showWindow();
#ifdef VELORA_AUTOMATION
  setUpAutomation();
#endif
  buildTray();
  buildDesktop();
  buildCoreEvents();
  buildStateManagers();
  // The second phase starts once the first frame is on screen (at once when the window stays
  // hidden by a silent launch).
  if (window_->isVisible()) {
    QObject::connect(
        window_, &QQuickWindow::frameSwapped, &app_,
        [this] { attaching_.emplace(attachAfterFirstFrame()); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  } else {
    attaching_.emplace(attachAfterFirstFrame());
  }
  armScreenshot();
}

void AppRoot::buildWindow() {
  // The account: its client to the service of this build, the session's keys in the system
  // keychain, and the controller the screens watch.
  authorized::AuthorizedClient::Options co;
  co.baseUrl = authorized::AuthorizedClient::buildBaseUrl();
  co.clock = &clock_;
#ifdef VELORA_AUTOMATION
  if (!options_.accountUrl.isEmpty()) co.baseUrl = options_.accountUrl;
  if (!options_.accountCa.isEmpty())
    co.extraCaCertificates = QSslCertificate::fromPath(options_.accountCa);
#endif
  authClient_ = std::make_unique<authorized::AuthorizedClient>(std::move(co));
  // Without a reachable keychain the session is kept for this run only, and the sign-in form
  // says so.
  keychain_ = std::make_unique<authorized::KeychainStorage>();
  authStorage_ =
      std::make_unique<authorized::FallbackSecureStorage>(*keychain_, [this](const std::string&) {
        if (auth_) auth_->setSessionOnly(true);
      });
  authorized::AuthController::Options ao;
  ao.client = authClient_.get();
  ao.storage = authStorage_.get();
  ao.clock = &clock_;
  authController_ = std::make_unique<authorized::AuthController>(std::move(ao));
  auth_ = std::make_unique<ui::ControllerAuthView>(*authController_);
  auth_->setSessionOnly(authStorage_->memoryOnly());
  buildActions();
  ui::ShellBridge::Hooks hooks;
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
  shellStatus_ = std::make_unique<wiring::ShellStatusWiring>(boot_->settings(), *runtime_,
                                                             profiles_->state(), *bridge_);
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), bridge_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("auth"), auth_.get());
  notices_ = std::make_unique<ui::NoticeModel>(
      clock_, [this] { return window_ && window_->width() <= 600; });
  engine_->rootContext()->setContextProperty(QStringLiteral("notices"), notices_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("gate"), gate_.get());
  payment_ = std::make_unique<ui::PaymentFlow>(
      clock_, *auth_, [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); },
      [] { return QDateTime::currentMSecsSinceEpoch(); });
  payment_->setSaveFilePicker([](const QString& suggested) {
    std::unique_ptr<QFileDialog> dialog(ui::newFilePicker(
        qtTrId("savePaymentQr"),
        QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), true, suggested,
        QStringLiteral("PNG (*.png)")));
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return QString();
    return dialog->selectedFiles().constFirst();
  });
  // The provider's own payment picture, when this build ships one.
  if (QFile asset(QStringLiteral(":/qt/qml/Velora/Shell/assets/images/alipay_payment_qr.jpg"));
      asset.open(QIODevice::ReadOnly)) {
    payment_->setQrAsset(asset.readAll());
  }
  QObject::connect(
      &app_, &QGuiApplication::applicationStateChanged, payment_.get(),
      [this](Qt::ApplicationState s) { payment_->setForeground(s == Qt::ApplicationActive); });
  engine_->rootContext()->setContextProperty(QStringLiteral("payment"), payment_.get());
  // The proxies page's state, fed from the application state once the actions exist
  // (ProxiesPageFeed); its presses go to the proxies action.
  proxiesBridge_ = new ui::ProxiesBridge(proxiesPageHooks(), engine_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("proxies"), proxiesBridge_);
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Velora/Shell/qml/Main.qml")));
  if (engine_->rootObjects().isEmpty()) {
    common::log("the main window could not be built", common::LogLevel::error);
    QCoreApplication::exit(1);
    return;
  }
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  host_ = std::make_unique<shell::QtWindowHost>(window_);
  render_ = std::make_unique<shell::Render>(
      throttler_, shell::Render::Frames{[] {}, [this] { window_->requestUpdate(); }});
  shellWindow_ = std::make_unique<shell::Window>(*host_, *render_);
  schemes_ = platform::desktop::NewXdgUrlSchemes(
      dataHome().toStdString(), configHome().toStdString(), kAppId,
      QCoreApplication::applicationFilePath().toStdString());
  auto& settings = boot_->settings();
  models::WindowProps stored = settings.windowSetting.get();
  if (options_.size.isValid()) {
    stored.width = options_.size.width();
    stored.height = options_.size.height();
  }
  shell::Window::StartUp s;
  s.acquireInstanceLock = [this] { return lock_.Held(); };
  s.registerScheme = [this](const std::string& scheme) {
    if (!schemes_->Register(scheme)) {
      common::log("url scheme " + scheme + " not registered", common::LogLevel::warning);
    }
  };
  s.exitProcess = [](int code) { std::exit(code); };
  shellWindow_->init(stored, s);
  caption_ = std::make_unique<shell::WindowCaptionController>(
      *host_, [this](const shell::WindowCaptionState& c) { bridge_->setCaption(c); });
  bridge_->setCaption(caption_->state());
  shell::WindowContainer::Hooks wh;
  wh.stored = [this] { return boot_->settings().windowSetting.get(); };
  wh.store = [this](const models::WindowProps& p) { boot_->settings().windowSetting.set(p); };
  wh.savePreferencesDebounce = [] {};
  wh.handleClose = [this] { handleClose(); };
  wh.handleExit = [this] { exitApp(true); };
  container_ = std::make_unique<shell::WindowContainer>(clock_, *host_, *shellWindow_, *render_,
                                                        std::move(wh));
  events_ = std::make_unique<shell::WindowEventFilter>(window_, [this](shell::WindowEvent e) {
    container_->onEvent(e);
    caption_->onEvent(e);
  });
  // The window is shown by the second phase; the first frame needs it on screen, so it is shown
  // here unless a silent launch was chosen, and the second phase decides again.
  if (!boot_->settings().appSetting.get().silentLaunch) shellWindow_->show();
}

ui::ProxiesBridge::Hooks AppRoot::proxiesPageHooks() {
  ui::ProxiesBridge::Hooks h = wiring::proxiesPageHooks(*actions_, boot_->settings());
  // A window-modal picker that does not block the event loop.
  h.pickFile = [](const QString& folder, std::function<void(const QString&)> done) {
    auto* dialog = ui::newFilePicker(QString(), folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto picked = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [done, picked](const QString& file) {
                       *picked = true;
                       done(file);
                     });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done, picked](int) {
      if (!*picked) done(QString());
    });
    dialog->open();
  };
  h.downloadsFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  h.notify = [this](const QString& text, const QString& level) {
    if (!notices_) return;
    const auto l = level == QLatin1String("error")     ? models::MessageLevel::error
                   : level == QLatin1String("warning") ? models::MessageLevel::warning
                   : level == QLatin1String("success") ? models::MessageLevel::success
                                                       : models::MessageLevel::info;
    notices_->show(text.toStdString(), std::nullopt, l);
  };
  return h;
}

void AppRoot::buildActions() {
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
  global_.coreStartFailureText = [](const std::exception_ptr& failure) {
    return ui::syncFailureText("startCore", failure).toStdString();
  };
  global_.notify = [this](const std::string& text, models::MessageLevel level) {
    if (notices_) notices_->show(text, std::nullopt, level);
  };
  global_.tunNeedsHelperText = [] { return qtTrId("tunNeedsHelper").toStdString(); };
  global_.portInUseText = [](int port) {
    return qtTrId("portInUse").arg(port).toStdString();
  };
  global_.geoDataMissingText = [home = paths_.homeDir](const std::string& file) {
    return qtTrId("geoDataMissing")
        .arg(QString::fromStdString(file), QDir::toNativeSeparators(QString::fromStdString(home)))
        .toStdString();
  };
  actions::ActionContext c;
  c.clock = &clock_;
  c.ids = &ids_;
  c.debouncer = &debouncer_;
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
  c.authorizeCore = [this] { return app::spawn(authorizeCore()); };
  actions_ = std::make_unique<actions::Actions>(c);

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
  authController_->state().watch([this](const authorized::AuthStatePtr& s) {
    if (!s) return;
    // A session the service dropped while the proxy ran stops it: said once, with the way on.
    const bool ended = s->phase == authorized::AuthPhase::blocked &&
                       s->reason == std::string("AUTHORIZATION_REQUIRED");
    if (ended && lastPhase_ == authorized::AuthPhase::authorized && notices_) {
      notices_->show(qtTrId("sessionEndedTip").toStdString(), std::nullopt,
                     models::MessageLevel::warning);
    }
    lastPhase_ = s->phase;
    if (gate_) gate_->onState(*s);
  });
}

void AppRoot::buildTray() {
  trayNative_ = std::make_unique<shell::QtTrayNative>(
      [this](std::string_view method, const boost::json::value& args) {
        if (tray_) tray_->onNativeCall(method, args);
      });
  tray_ = std::make_unique<shell::Tray>(*trayNative_, kAppId, [](std::string_view asset) {
    return std::string(":/qt/qml/Velora/Shell/") + std::string(asset);
  });
  shell::TrayActions a;
  a.showWindow = [this] { shellWindow_->show(); };
  a.toggleRunning = [this] { actions_->common().toggleRunning(); };
  a.changeMode = [this](models::Mode mode) { actions_->setup().changeMode(mode); };
  a.updateTun = [this] { toggleTun(); };
  a.updateSystemProxy = [this] { wiring::toggleSystemProxy(boot_->settings()); };
  a.updateAutoLaunch = [this] { switchAutoLaunch(); };
  a.copyToClipboard = [this](const std::string& text) {
    bridge_->copyText(QString::fromStdString(text));
  };
  a.handleExit = [this] { exitApp(true); };
  appTray_ = std::make_unique<shell::AppTray>(*tray_, std::move(a), [](std::string_view key) {
    return qtTrId(std::string(key).c_str()).toStdString();
  });
}

void AppRoot::buildDesktop() {
  auto& settings = boot_->settings();
  systemProxy_ = platform::desktop::NewGSettingsSystemProxy();
  systemProxyWiring_ =
      std::make_unique<wiring::SystemProxyWiring>(settings, *runtime_, *systemProxy_);

  // Global hotkeys; without a backend on this desktop there are none.
  auto hk = platform::hotkeys::NewX11HotKeys();
  if (hk) {
    hotkeys_ = std::move(*hk);
  } else {
    common::log("hotkey events unavailable: " + hk.error().Text(), common::LogLevel::warning);
  }
  wiring::HotKeyCommands keys;
  keys.toggleRunning = [this] { actions_->common().toggleRunning(); };
  keys.toggleWindow = [this] { shellWindow_->toggle(); };
  keys.changeMode = [this] { actions_->common().updateMode(); };
  keys.toggleSystemProxy = [this] { wiring::toggleSystemProxy(boot_->settings()); };
  keys.toggleTun = [this] { toggleTun(); };
  hotKeyWiring_ = std::make_unique<wiring::HotKeyWiring>(settings, hotkeys_.get(), std::move(keys));

  // The tray is rebuilt when what it shows changes; its clicks go through the manager.
  trayManager_ = std::make_unique<shell::TrayManager>(
      *tray_, *render_, [this] { shellWindow_->show(); },
      [this] {
        return appTray_ ? appTray_->update(wiring::trayState(boot_->settings(), *runtime_))
                        : orvane::Ok();
      });
  // The language in effect is the user's choice, else the platform's; it is published after the
  // next frame, and the tray's texts follow a change of language.
  localeFollower_ = std::make_unique<actions::LocaleFollower>(
      settings.appSetting, *runtime_, ui::systemMessageLocale().toStdString(),
      [this](std::function<void()> f) { afterNextFrame(std::move(f)); });
  trayWiring_ = std::make_unique<wiring::TrayWiring>(
      settings, *runtime_, [this](const shell::TrayState& s) { trayManager_->onTrayState(s); },
      [this](const std::string& locale) { trayManager_->onLocale(locale); });
}

void AppRoot::buildCoreEvents() {
  auto& settings = boot_->settings();
  derived_ = std::make_unique<actions::DerivedContainers>(settings, *runtime_, *profiles_);
  global_.container = &derived_->container;
  proxiesFeed_ = std::make_unique<wiring::ProxiesPageFeed>(settings, *runtime_, profiles_->state(),
                                                           *proxiesBridge_);
  ui::CoreEvents::Hooks h;
  h.updateGroupsDebounce = [this] { actions_->proxies().updateGroupsDebounce(); };
  h.resumed = [this] { return app_.applicationState() == Qt::ApplicationActive; };
  h.errorNotice = [this](const std::string& text) {
    notices_->show(text, std::nullopt, models::MessageLevel::error);
  };
  h.nextFrame = [this](std::function<void()> f) { afterNextFrame(std::move(f)); };
  h.fullSetup = [this] { (void)actions_->setup().fullSetup(); };
  h.updateConfigDebounce = [this] { actions_->setup().updateConfigDebounce(); };
  h.startLog = [this] { boot_->coreController().startLog(); };
  h.stopLog = [this] { boot_->coreController().stopLog(); };
  coreListener_ =
      std::make_unique<ui::CoreEvents>(debouncer_, throttler_, *runtime_, *coreApi_, std::move(h));
  coreEvents_.addListener(coreListener_.get());
  coreLink_ = std::make_unique<wiring::CoreLinkWiring>(settings, derived_->updateParams,
                                                       coreListener_->manager());
}

void AppRoot::buildStateManagers() {
  auto& settings = boot_->settings();
  shell::AppStateManager::Hooks h;
  h.updateGroupsDebounce = [this] { actions_->proxies().updateGroupsDebounce(); };
  h.isStart = [this] { return running(); };
  h.stopListener = [this] { (void)app::spawn(coreApi_->stopListener()); };
  h.startListener = [this] { (void)app::spawn(coreApi_->startListener()); };
  h.addCheckIpNum = [this] { providers::add(runtime_->checkIpNum); };
  h.renderResume = [this] { render_->resume(); };
  h.nextFrame = [this](std::function<void()> f) { afterNextFrame(std::move(f)); };
  // The IP check behind the dashboard's network detection, through the program's HTTP policy.
  actions::NetworkDetection::Options nd;
  nd.clock = &clock_;
  nd.debouncer = &debouncer_;
  nd.lookup = [this](app::CancelToken token) { return boot_->request().checkIp(std::move(token)); };
  // The start-up's own flag: it is the one set once the start-up has attached.
  nd.isInit = [this] { return boot_->appState().init.get(); };
  nd.isStart = [this] { return running(); };
  networkDetection_ = std::make_unique<actions::NetworkDetection>(std::move(nd));
  h.startCheck = [this] { networkDetection_->startCheck(); };
  appState_ = std::make_unique<shell::AppStateManager>(debouncer_, std::move(h));
  appStateWiring_ = std::make_unique<wiring::AppStateWiring>(
      settings, *runtime_, boot_->appState().init, derived_->suspend, *appState_);
  QObject::connect(&app_, &QGuiApplication::applicationStateChanged, &app_,
                   [this](Qt::ApplicationState s) {
                     if (appStateWiring_) appStateWiring_->applicationState(s);
                   });

  // Connectivity: the kernel's links and addresses, the Wi-Fi name only while some network is
  // excluded; the current connections are the first list, as a change from nothing.
  wiring::ConnectivityWiring::Hooks ch;
  ch.ssid = [] { return platform::netwatch::CurrentSsid(); };
  ch.localIp = [] { return shell::preferredLocalIp(shell::localInterfaces()); };
  connectivity_ = std::make_unique<wiring::ConnectivityWiring>(settings, *runtime_, std::move(ch));
  connectivity_->onKinds(platform::netwatch::KindsOf(platform::netwatch::ListInterfaces()));
  auto watcher = platform::netwatch::WatchLinux([this](std::vector<platform::netwatch::Kind> k) {
    // Reported on the watcher's thread; handled on the event loop.
    QMetaObject::invokeMethod(
        &app_,
        [this, kinds = std::move(k)] {
          if (connectivity_) connectivity_->onKinds(kinds);
        },
        Qt::QueuedConnection);
  });
  if (watcher) {
    netWatcher_ = std::move(*watcher);
  } else {
    common::log("connectivity changes unavailable: " + watcher.error().Text(),
                common::LogLevel::warning);
  }
}

void AppRoot::afterNextFrame(std::function<void()> f) {
  // A hidden window draws no frame: the work runs on the next turn of the event loop instead.
  if (!window_ || !window_->isVisible()) {
    QTimer::singleShot(0, &app_, std::move(f));
    return;
  }
  QObject::connect(
      window_, &QQuickWindow::frameSwapped, &app_, std::move(f),
      static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  window_->requestUpdate();
}

void AppRoot::toggleTun() {
  wiring::toggleTun(boot_->settings(), *runtime_, [this] { actions_->setup().updateConfigDebounce(); });
}

void AppRoot::switchAutoLaunch() {
  const bool on = wiring::toggleAutoLaunch(boot_->settings());
  if (autoLaunch_) autoLaunch_->UpdateStatus(on);
}

QCoro::Task<void> AppRoot::attachAfterFirstFrame() {
  try {
    co_await boot_->attach();
  } catch (const std::exception& e) {
    common::log(std::string("start-up attach failed: ") + e.what(), common::LogLevel::warning);
  }
}

QCoro::Task<bool> AppRoot::askDialog(QString title, QString text, QString confirm, QString cancel,
                                     bool dismissible) {
  // Without a window there is nobody to answer: not confirmed.
  if (!bridge_ || !window_) co_return false;
  ui::ShellBridge* bridge = bridge_.get();
  bridge->requestDialog(title, text, confirm, cancel, dismissible);
  const bool answer = co_await qCoro(bridge, &ui::ShellBridge::dialogAnswered);
  co_return answer;
}

void AppRoot::showInitFailure(const QString& failure, const QString& trace) {
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), nullptr);
  bridge_ = std::make_unique<ui::ShellBridge>(QStringLiteral("en_US"), ui::ShellBridge::Hooks{});
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), bridge_.get());
  engine_->setInitialProperties(
      {{"initFailed", true}, {"failure", failure}, {"stackTrace", trace}});
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Velora/Shell/qml/Main.qml")));
  if (engine_->rootObjects().isEmpty()) return;
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  // The failure screen has no header: the system's frame is kept so the window can be closed.
  window_->setFlags(Qt::Window);
  window_->resize(options_.size.isValid() ? options_.size : QSize(680, 580));
  window_->show();
  window_->requestActivate();
  armScreenshot();
}

void AppRoot::handleClose() {
  // With minimizeOnExit the window hides to the tray, from which it comes back. Without a tray
  // a hidden window could only come back through a second start, while the proxy kept running
  // unseen: closing then ends the program.
  const bool minimise = boot_ && boot_->settings().appSetting.get().minimizeOnExit;
  if (minimise && QSystemTrayIcon::isSystemTrayAvailable()) {
    boot_->settings().saveNow();
    if (shellWindow_) shellWindow_->hide();
    // The first time in a run the tray says that the program goes on there.
    if (!toldStillRunning_ && trayNative_ && trayNative_->icon()) {
      toldStillRunning_ = true;
      const QString text = qtTrId("stillRunningInTray");
      trayNative_->icon()->showMessage(QStringLiteral("Velora"), text,
                                       QSystemTrayIcon::Information, 8000);
      trayMessages_ << text;
    }
    return;
  }
  exitApp(true);
}

QCoro::Task<providers::AuthorizeCode> AppRoot::authorizeCore() {
  // TUN needs the core that the helper runs with the system's rights: the helper is made ready,
  // installing it through the system's authorisation prompt when it does not answer.
  const QString helperPath = helper_->helperPath();
  std::function<QCoro::Task<bool>()> elevate = [helperPath]() {
    return app::launchElevatedHelperInstall(helperPath);
  };
#ifdef VELORA_AUTOMATION
  // A test has no one to answer the prompt: its own program installs the helper instead.
  if (!options_.elevateWith.isEmpty()) {
    elevate = [program = options_.elevateWith, helperPath]() -> QCoro::Task<bool> {
      co_return QProcess::startDetached(program, {helperPath, QStringLiteral("install")});
    };
  }
#endif
  auto notify = [this](const std::string& key) {
    if (notices_) {
      notices_->show(qtTrId(key.c_str()).toStdString(), std::nullopt, models::MessageLevel::error);
    }
  };
  QCoro::Task<app::AuthorizeCode> registering =
      helper_->registerHelperService(std::move(elevate), std::move(notify));
  const app::AuthorizeCode code = co_await std::move(registering);
  switch (code) {
    case app::AuthorizeCode::none: co_return providers::AuthorizeCode::none;
    case app::AuthorizeCode::success: co_return providers::AuthorizeCode::success;
    case app::AuthorizeCode::error: break;
  }
  co_return providers::AuthorizeCode::error;
}

QCoro::Task<void> AppRoot::startCoreForGate() {
  auto started = actions_->core().startCore();
  co_await started;
  if (runtime_->coreStatus.get() != providers::CoreStatus::connected) {
    throw app::DesktopCoreFailure("start_failed", app::DesktopCorePhase::failed, 0);
  }
}

void AppRoot::exitOnSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    common::log("exit signals not handled: no pipe", common::LogLevel::warning);
    return;
  }
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app_);
  QObject::connect(notifier, &QSocketNotifier::activated, &app_, [this] {
    char sig = 0;
    while (::read(gSignalPipe[0], &sig, 1) == 1) {
    }
    common::log("exit on signal " + std::to_string(static_cast<int>(sig)));
    exitApp(true);
  });
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void AppRoot::showWindow() {
  if (!shellWindow_ || !window_) {
    showWhenReady_ = true;
    return;
  }
  if (window_->windowStates() & Qt::WindowMinimized) {
    window_->setWindowStates(window_->windowStates().setFlag(Qt::WindowMinimized, false));
  }
  shellWindow_->show();
  window_->raise();
  window_->requestActivate();
}

void AppRoot::exitApp(bool save) {
  // Before the stored settings were read (an exit signal during the start) there is nothing of
  // the user's to save, and saving would write defaults over them.
  if (save && boot_ && shellWindow_) boot_->settings().saveNow();
  // Every exit clears the system proxy; a later start sets it again when the proxy runs.
  if (systemProxy_) (void)systemProxy_->StopProxy();
  if (appTray_) (void)appTray_->shutdown();
  QCoreApplication::exit(0);
}

void AppRoot::armScreenshot() {
  if (options_.screenshot.isEmpty() || !window_) return;
  // Entrances take at most 500 ms; grab once they are over.
  clock_.schedule(std::chrono::milliseconds(1200), [this] {
    QImage image = window_->grabWindow();
    const bool ok = image.save(options_.screenshot);
    std::printf("screenshot %s %s\n", qPrintable(options_.screenshot), ok ? "saved" : "FAILED");
    std::fflush(stdout);
    QCoreApplication::exit(ok ? 0 : 1);
  });
}

#ifdef VELORA_AUTOMATION
void AppRoot::setUpAutomation() {
  if (options_.automation.isEmpty()) return;
  automation_ = std::make_unique<ui::Automation>(*engine_);
  // What a test reads of the application state beside the screens.
  automation_->addCommand("state", [this](const QJsonObject&) {
    QJsonObject s;
    s["running"] = running();
    s["pid"] = static_cast<qint64>(QCoreApplication::applicationPid());
    s["profiles"] = static_cast<int>(profiles_->list().size());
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
      if (it == byName.end()) continue;
      out[QString::fromStdString(url)] =
          it->second ? QJsonValue(static_cast<qint64>(*it->second)) : QJsonValue();
    }
    return out;
  });
  // The connections the core reported, oldest first: where each went, by which rule, through what.
  automation_->addCommand("requests", [this](const QJsonObject&) {
    QJsonArray out;
    for (const auto& t : runtime_->requests.get().list()) {
      QJsonArray chains;
      for (const auto& c : t.chains) chains << QString::fromStdString(c);
      out << QJsonObject{{"network", QString::fromStdString(t.metadata.network)},
                         {"source", QString::fromStdString(t.metadata.sourceIP)},
                         {"destination", QString::fromStdString(t.metadata.destinationIP + ":" +
                                                                t.metadata.destinationPort)},
                         {"rule", QString::fromStdString(t.rule)},
                         {"rulePayload", QString::fromStdString(t.rulePayload)},
                         {"chains", chains}};
    }
    return out;
  });
  // The texts of the notices the window holds now, newest first.
  automation_->addCommand("notices", [this](const QJsonObject&) {
    QJsonArray out;
    for (int i = 0; i < notices_->rowCount(); ++i) {
      out << notices_->data(notices_->index(i), ui::NoticeModel::TextRole).toString();
    }
    return out;
  });
  // The tray as its native side holds it: whether the icon is in a tray, and the menu's items.
  automation_->addCommand("tray", [this](const QJsonObject&) {
    QJsonArray items;
    for (QAction* a : trayNative_->menu()->actions()) {
      if (a->isSeparator()) continue;
      items << QJsonObject{{"label", a->text()},
                           {"checkable", a->isCheckable()},
                           {"checked", a->isChecked()},
                           {"enabled", a->isEnabled()}};
    }
    QSystemTrayIcon* icon = trayNative_->icon();
    // The picture as named and whether it can be drawn at the tray's size.
    return QJsonObject{{"shown", icon != nullptr && icon->isVisible()},
                       {"messages", QJsonArray::fromStringList(trayMessages_)},
                       {"iconPath", trayNative_->iconPath()},
                       {"iconDrawn", icon != nullptr && !icon->icon().pixmap(16, 16).isNull()},
                       {"items", items}};
  });
  // Chooses a menu item by its text, as a click on it would.
  automation_->addCommand("trayPick", [this](const QJsonObject& r) {
    const QString label = r.value("label").toString();
    for (QAction* a : trayNative_->menu()->actions()) {
      if (!a->isSeparator() && a->text() == label && a->isEnabled()) {
        a->trigger();
        return true;
      }
    }
    return false;
  });
  // Opens (or closes) the tray's menu beside its icon, for a picture of the screen.
  automation_->addCommand("trayMenu", [this](const QJsonObject& r) {
    QMenu* menu = trayNative_->menu();
    if (!r.value("open").toBool()) {
      menu->hide();
      return true;
    }
    QSystemTrayIcon* icon = trayNative_->icon();
    const QRect at = icon ? icon->geometry() : QRect();
    menu->popup(at.isValid() ? at.bottomLeft() : QPoint(0, 0));
    return true;
  });
  // The whole screen (the tray and an open menu included), unlike "shot", which is the window.
  // With "rect" [x, y, width, height] only that part, enlarged "scale" times.
  automation_->addCommand("screen", [](const QJsonObject& r) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QJsonArray rect = r.value("rect").toArray();
    QPixmap picture = !screen           ? QPixmap()
                      : rect.size() == 4 ? screen->grabWindow(0, rect[0].toInt(), rect[1].toInt(),
                                                              rect[2].toInt(), rect[3].toInt())
                                         : screen->grabWindow(0);
    if (const int scale = r.value("scale").toInt(1); scale > 1 && !picture.isNull()) {
      picture = picture.scaled(picture.size() * scale);
    }
    if (picture.isNull() || !picture.save(r.value("file").toString(), "PNG")) {
      throw std::runtime_error("screen not grabbed");
    }
    return QJsonArray{picture.width(), picture.height()};
  });
  if (!automation_->listen(options_.automation)) {
    common::log("automation socket not available", common::LogLevel::error);
  }
}
#endif

}  // namespace velora::root
