#include "app/program/app_root.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTranslator>
#include <cstdio>
#include <vector>

#include "app/actions/system_actions.h"
#include "app/common/common.h"
#include "app/managers/log_file.h"
#include "app/providers/runtime.h"
#include "app/program/controller_auth_view.h"
#include "app/shell/file_pickers.h"
#include "app/shell/message_locale.h"
#include "app/shell/text_layout.h"
#include "app/widgets/kit.h"
#ifdef VELORA_AUTOMATION
#include <QProcess>
#include <QSslCertificate>

#include "app/program/automation.h"
#include "app/program/automation_commands.h"
#endif

namespace velora::root {

namespace {

QString dataHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation); }
QString configHome() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

// Installs the catalogues of the locale in place of those installed before.
void installTranslations(QApplication& app, const QString& locale) {
  static std::vector<QTranslator*> installed;
  for (QTranslator* t : installed) {
    QCoreApplication::removeTranslator(t);
    delete t;
  }
  installed.clear();
  // The English catalogue holds every text; a language's catalogue is searched first and falls
  // back to it for what it does not translate.
  auto* english = new QTranslator(&app);
  installed.push_back(english);
  if (english->load(QStringLiteral(":/i18n/velora_en.qm"))) app.installTranslator(english);
  const QString language = locale.section('_', 0, 0);
  for (const QString& name :
       {QStringLiteral("velora_") + locale, QStringLiteral("velora_") + language}) {
    auto* t = new QTranslator(&app);
    if (t->load(QStringLiteral(":/i18n/") + name + QStringLiteral(".qm"))) {
      installed.push_back(t);
      app.installTranslator(t);
      break;
    }
    delete t;
  }
}

// The locale of the texts: the stored setting when it names one, else the system's.
QString settingMessageLocale(const providers::SettingsContainers& settings) {
  return ui::systemMessageLocale(
      QString::fromStdString(settings.appSetting.get().locale.value_or(std::string())));
}

// The TUN switch of the tray and the hotkey: the stored flag flips and the settings pushed to the
// core follow.
std::function<void()> tunSwitch(providers::SettingsContainers& settings,
                                providers::RuntimeContainers& runtime, actions::Actions& actions) {
  return [&settings, &runtime, &actions] {
    wiring::toggleTun(settings, runtime, [&actions] { actions.setup().updateConfigDebounce(); });
  };
}

}  // namespace

AppRoot::AppRoot(QApplication& app, Options options)
    : app_(app), options_(std::move(options)), windowFlow_(app, clock_) {}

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
    // In the program's dark colours, like its window, not the widget style's light ones.
    box.setPalette(ui::darkWidgetPalette());
    box.exec();
    return 1;
  }
  // The log in the data folder, from here on (only the instance that owns the folder writes it).
  {
    const std::string file = paths_.homeDir + "/logs/velora.log";
    auto log = std::make_shared<shell::RotatingLogFile>(file);
    auto previous = std::make_shared<common::LogSink>();
    *previous = common::setLogSink([log, previous](std::string_view line, common::LogLevel level) {
      log->write(line);
      if (*previous) (*previous)(line, level);
    });
    ui::setLogFileForTexts(QDir::toNativeSeparators(QString::fromStdString(file)));
  }
  if (!channel_.listen(channelPath)) {
    common::log("instance channel not available at " + channelPath.toStdString(),
                common::LogLevel::warning);
  }
  QObject::connect(&channel_, &ui::InstanceChannel::showRequested, &app_,
                   [flow = &windowFlow_] { flow->show(); });
  // An exit signal ends the program as its own exit does (preferences saved, system proxy
  // cleared, core closed).
  exitOnSignals(app_, [exit = &exit_] { exit->exit(true); });
  kitEnv_ = std::make_unique<widgets::KitEnvironment>(clock_);
  engine_ = std::make_unique<QQmlApplicationEngine>();
  widgets::installKit(*engine_, *kitEnv_, nullptr);
  starting_.emplace(start());
  const int code = app_.exec();
  // The modules stop following before the parts they follow go; the window and its bindings go
  // before the objects they read.
  {
    // Moved out, they go here, the last built first; what reads them later finds none.
    Modules stopping = std::move(modules_);
  }
  if (coreListener_) coreEvents_.removeListener(coreListener_.get());
  coreListener_.reset();
  // The network watcher's thread ends before the manager it posts to.
  netWatcher_.reset();
  main_.events.reset();
#ifdef VELORA_AUTOMATION
  automation_.reset();
#endif
  engine_.reset();
  payment_.reset();
  account_.view.reset();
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
    if (tray_.app) tray_.app->update(wiring::trayState(boot_->settings(), *runtime_));
    co_return;
  };
  autoLaunch_ = platform::desktop::NewXdgAutoLaunch(
      configHome().toStdString(), kAppId, QCoreApplication::applicationFilePath().toStdString());
  h.updateAutoLaunch = [launch = autoLaunch_.get()](bool on) -> QCoro::Task<void> {
    if (launch) launch->UpdateStatus(on);
    co_return;
  };
  h.setWindowVisible = [flow = &windowFlow_](bool visible) { flow->setVisible(visible); };
  h.confirmClearPreferences = [flow = &windowFlow_]() -> QCoro::Task<bool> {
    co_return co_await flow->ask(qtTrId("tip"), qtTrId("cacheCorrupt"), qtTrId("confirm"),
                                 qtTrId("cancel"), true);
  };
  h.showDisclaimer = [flow = &windowFlow_]() -> QCoro::Task<bool> {
    co_return co_await flow->ask(qtTrId("disclaimer"), qtTrId("disclaimerDesc"), qtTrId("agree"),
                                 qtTrId("exit"), false);
  };
  h.exit = [exit = &exit_](bool save) { exit->exit(save); };
  h.checkPermissions = [this] {
    if (runtime_) actions::checkPermissions(*runtime_);
  };
  boot_ = std::make_unique<app::Bootstrap>(std::move(o), std::move(h));

  // The key that seals the WebDAV password, from the keychain, before the stored settings are
  // read (their migration may store the password again).
  account_.keychain = std::make_unique<authorized::KeychainStorage>();
  co_await authorized::installDavPasswordKey(*account_.keychain, clock_, std::chrono::seconds(10));
  try {
    co_await boot_->init(0);
  } catch (const std::exception& e) {
    showInitFailure(QString::fromUtf8(e.what()), QStringLiteral("Bootstrap.init"));
    co_return;
  }
  exit_.parts.settings = &boot_->settings();
  // The stored settings are read: their language, when they name one, is the one shown.
  installTranslations(app_, settingMessageLocale(boot_->settings()));
  buildIcons();
  buildWindow();
  if (!window_) co_return;
  windowFlow_.attach(window_, main_.rules.get(), bridge_.get());
  exit_.parts.window = main_.rules.get();
  buildTray();
  buildDesktop();
  buildCoreEvents();
  buildStateManagers();
#ifdef VELORA_AUTOMATION
  setUpAutomation();
#endif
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
  windowFlow_.screenshotTo(options_.screenshot);
}

void AppRoot::buildIcons() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  const QString folder = cache.isEmpty() ? QString::fromStdString(paths_.homeDir) + "/icons"
                                         : cache + "/icons";
  icons_ = std::make_unique<widgets::IconFileCache>(folder, boot_->request().network(), clock_);
  // Each address whose icon had to be downloaded is recorded once.
  icons_->setDownloadStarted([db = &boot_->database()](const QString& address) {
    if (auto st = db->iconRecordsDao().putIfAbsent(address.toStdString()); !st) {
      common::log("Failed to record the icon " + manager::redactUri(address.toStdString()) + ": " +
                      common::compactError(st.error()),
                  common::LogLevel::warning);
    }
  });
  widgets::IconFetch::install(engine_.get(), icons_.get());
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
  account_.client = std::make_unique<authorized::AuthorizedClient>(std::move(co));
  // Without a reachable keychain the session is kept for this run only, and the sign-in form
  // says so.
  if (!account_.keychain) account_.keychain = std::make_unique<authorized::KeychainStorage>();
  account_.storage = std::make_unique<authorized::FallbackSecureStorage>(
      *account_.keychain, [this](const std::string&) {
        if (account_.view) account_.view->setSessionOnly(true);
      });
  authorized::AuthController::Options ao;
  ao.client = account_.client.get();
  ao.storage = account_.storage.get();
  ao.clock = &clock_;
  account_.controller = std::make_unique<authorized::AuthController>(std::move(ao));
  account_.view = std::make_unique<ui::ControllerAuthView>(*account_.controller);
  account_.view->setSessionOnly(account_.storage->memoryOnly());
  // The narrow layout is the one of the view size the window last reported.
  notices_ = std::make_unique<ui::NoticeModel>(clock_, [this] {
    return runtime_ &&
           providers::viewMode(runtime_->viewSize.get().width) == providers::ViewMode::mobile;
  });
  notices_->announceRolledBackWrites();
  buildActions();
  ui::ShellBridge::Hooks hooks;
  hooks.startDrag = [flow = &windowFlow_] { flow->startDrag(); };
  hooks.minimize = [flow = &windowFlow_] { flow->minimize(); };
  hooks.toggleMaximized = [this] {
    if (main_.caption) main_.caption->toggleMaximized();
  };
  hooks.togglePin = [this] {
    if (main_.caption) main_.caption->togglePin();
  };
  hooks.close = [exit = &exit_] { exit->close(); };
  hooks.toggleRunning = [actions = actions_.get()] { actions->common().toggleRunning(); };
  bridge_ = std::make_unique<ui::ShellBridge>(settingMessageLocale(boot_->settings()),
                                              std::move(hooks));
  modules_.shellStatus = std::make_unique<wiring::ShellStatusWiring>(boot_->settings(), *runtime_,
                                                                     profiles_->state(), *bridge_);
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), bridge_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("auth"), account_.view.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("notices"), notices_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("gate"), gate_.get());
  payment_ = std::make_unique<ui::PaymentFlow>(
      clock_, *account_.view,
      [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); },
      [] { return QDateTime::currentMSecsSinceEpoch(); });
  payment_->setSaveFilePicker([](const QString& suggested) {
    std::unique_ptr<QFileDialog> dialog(ui::newFilePicker(
        qtTrId("savePaymentQr"), QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
        true, suggested, QStringLiteral("PNG (*.png)")));
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return QString();
    return dialog->selectedFiles().constFirst();
  });
  // The provider's own payment picture, when this build ships one.
  if (QFile asset(QStringLiteral(":/qt/qml/Velora/Shell/assets/images/alipay_payment_qr.jpg"));
      asset.open(QIODevice::ReadOnly)) {
    payment_->setQrAsset(asset.readAll());
  }
  QObject::connect(&app_, &QGuiApplication::applicationStateChanged, payment_.get(),
                   [payment = payment_.get()](Qt::ApplicationState s) {
                     payment->setForeground(s == Qt::ApplicationActive);
                   });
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
  main_.host = std::make_unique<shell::QtWindowHost>(window_);
  main_.render = std::make_unique<shell::Render>(
      throttler_, shell::Render::Frames{[] {}, [window = window_] { window->requestUpdate(); }});
  main_.rules = std::make_unique<shell::Window>(*main_.host, *main_.render);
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
  s.acquireInstanceLock = [lock = &lock_] { return lock->Held(); };
  s.registerScheme = [schemes = schemes_.get()](const std::string& scheme) {
    if (!schemes->Register(scheme)) {
      common::log("url scheme " + scheme + " not registered", common::LogLevel::warning);
    }
  };
  s.exitProcess = [](int code) { std::exit(code); };
  main_.rules->init(stored, s);
  main_.caption = std::make_unique<shell::WindowCaptionController>(
      *main_.host,
      [bridge = bridge_.get()](const shell::WindowCaptionState& c) { bridge->setCaption(c); });
  bridge_->setCaption(main_.caption->state());
  shell::WindowContainer::Hooks wh;
  wh.stored = [&settings] { return settings.windowSetting.get(); };
  wh.store = [&settings](const models::WindowProps& p) { settings.windowSetting.set(p); };
  wh.savePreferencesDebounce = [actions = actions_.get()] {
    actions->store().savePreferencesDebounce();
  };
  wh.handleClose = [exit = &exit_] { exit->close(); };
  wh.handleExit = [exit = &exit_] { exit->exit(true); };
  wh.updateAutoLaunch = [launch = autoLaunch_.get()](bool on) {
    if (launch) launch->UpdateStatus(on);
  };
  main_.container = std::make_unique<shell::WindowContainer>(
      clock_, debouncer_, *main_.host, *main_.rules, *main_.render, std::move(wh));
  modules_.launchAtLogin =
      std::make_unique<wiring::LaunchAtLoginWiring>(settings, *main_.container);
  main_.events = std::make_unique<shell::WindowEventFilter>(
      window_,
      [container = main_.container.get(), caption = main_.caption.get()](shell::WindowEvent e) {
        container->onEvent(e);
        caption->onEvent(e);
      });
  // The window is shown by the second phase; the first frame needs it on screen, so it is shown
  // here unless a silent launch was chosen, and the second phase decides again.
  if (!settings.appSetting.get().silentLaunch) main_.rules->show();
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
  h.notify = [notices = notices_.get()](const QString& text, const QString& level) {
    const auto l = level == QLatin1String("error")     ? models::MessageLevel::error
                   : level == QLatin1String("warning") ? models::MessageLevel::warning
                   : level == QLatin1String("success") ? models::MessageLevel::success
                                                       : models::MessageLevel::info;
    notices->show(text.toStdString(), std::nullopt, l);
  };
  return h;
}

void AppRoot::buildActions() {
  providers::AppState first;
  first.brightness = wiring::platformBrightness();
  runtime_ = std::make_unique<providers::RuntimeContainers>(first, clock_);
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
  global_.notify = [notices = notices_.get()](const std::string& text, models::MessageLevel level) {
    notices->show(text, std::nullopt, level);
  };
  // The one run that shows its failure in a dialog is the provider sync of the proxies page, so
  // the dialog is that page's: it opens above the providers sheet the sync was started from.
  global_.showMessage = [this](const std::string& title, const std::string& text) {
    if (proxiesBridge_) {
      proxiesBridge_->showMessage(QString::fromStdString(title), QString::fromStdString(text));
    }
  };
  global_.tipTitle = [] { return qtTrId("tip").toStdString(); };
  global_.tunNeedsHelperText = [] { return qtTrId("tunNeedsHelper").toStdString(); };
  global_.changeProxyFailedText = [] { return qtTrId("changeProxyFailedTip").toStdString(); };
  global_.coreNotRespondingText = [] { return ui::withLogFile("coreNotResponding").toStdString(); };
  global_.portInUseText = [](int port) { return qtTrId("portInUse").arg(port).toStdString(); };
  global_.listenersNotStartedText = [](const std::string& entries) {
    return qtTrId("listenersNotStarted").arg(QString::fromStdString(entries)).toStdString();
  };
  global_.geoDataMissingText = [home = paths_.homeDir](const std::string& file) {
    return qtTrId("geoDataMissing")
        .arg(QString::fromStdString(file), QDir::toNativeSeparators(QString::fromStdString(home)))
        .toStdString();
  };
  TunAuthorization::Elevate elevate;
#ifdef VELORA_AUTOMATION
  // A test has no one to answer the prompt: its own program installs the helper instead.
  if (!options_.elevateWith.isEmpty()) {
    elevate = [program = options_.elevateWith](QString helperPath) -> QCoro::Task<bool> {
      co_return QProcess::startDetached(program, {helperPath, QStringLiteral("install")});
    };
  }
#endif
  tun_ = std::make_unique<TunAuthorization>(
      *helper_,
      [notices = notices_.get()](const std::string& key) {
        notices->show(qtTrId(key.c_str()).toStdString(), std::nullopt, models::MessageLevel::error);
      },
      std::move(elevate));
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
  c.evaluator = &evaluator_;
  c.authorized = [account = account_.controller.get()] {
    return account->current().phase == authorized::AuthPhase::authorized;
  };
  c.ensureAuthorized = [account = account_.controller.get()] {
    return account->ensureAuthorized(false);
  };
  c.authorizeCore = [tun = tun_.get()] { return app::spawn(tun->authorize()); };
  actions_ = std::make_unique<actions::Actions>(c);
  actions::ShellHooks themeHooks;
  themeHooks.afterFrame = [flow = &windowFlow_](std::function<void()> f) {
    flow->afterNextFrame(std::move(f));
  };
  themeAction_ = std::make_unique<actions::ThemeAction>(*actions_, std::move(themeHooks));

  gate_ = std::make_unique<ui::Gate>(gateSteps(*boot_, *account_.controller, *actions_, *runtime_));
  session_ = std::make_unique<SessionFollower>(
      *account_.controller, *gate_, [notices = notices_.get()](const std::string& text) {
        notices->show(text, std::nullopt, models::MessageLevel::warning);
      });
}

void AppRoot::buildTray() {
  tray_.native = std::make_unique<shell::QtTrayNative>(
      [this](std::string_view method, const boost::json::value& args) {
        if (tray_.menu) tray_.menu->onNativeCall(method, args);
      });
  tray_.menu = std::make_unique<shell::Tray>(*tray_.native, kAppId, [](std::string_view asset) {
    return std::string(":/qt/qml/Velora/Shell/") + std::string(asset);
  });
  auto& settings = boot_->settings();
  shell::TrayActions a;
  a.showWindow = [window = main_.rules.get()] { window->show(); };
  a.toggleRunning = [actions = actions_.get()] { actions->common().toggleRunning(); };
  a.changeMode = [actions = actions_.get()](models::Mode mode) {
    actions->setup().changeMode(mode);
  };
  a.updateTun = tunSwitch(settings, *runtime_, *actions_);
  a.updateSystemProxy = [&settings] { wiring::toggleSystemProxy(settings); };
  // The registration follows the setting (the window container's debounced call).
  a.updateAutoLaunch = [&settings] { wiring::toggleAutoLaunch(settings); };
  a.copyToClipboard = [bridge = bridge_.get()](const std::string& text) {
    bridge->copyText(QString::fromStdString(text));
  };
  a.handleExit = [exit = &exit_] { exit->exit(true); };
  tray_.app = std::make_unique<shell::AppTray>(*tray_.menu, std::move(a), [](std::string_view key) {
    return qtTrId(std::string(key).c_str()).toStdString();
  });
  exit_.parts.tray = tray_.app.get();
  exit_.parts.trayNative = tray_.native.get();
}

void AppRoot::buildDesktop() {
  auto& settings = boot_->settings();
  systemProxy_ = platform::desktop::NewGSettingsSystemProxy();
  exit_.parts.systemProxy = systemProxy_.get();
  modules_.systemProxy =
      std::make_unique<wiring::SystemProxyWiring>(settings, *runtime_, *systemProxy_);

  // Global hotkeys; without a backend on this desktop there are none.
  auto hk = platform::hotkeys::NewX11HotKeys();
  if (hk) {
    hotkeys_ = std::move(*hk);
  } else {
    common::log("hotkey events unavailable: " + hk.error().Text(), common::LogLevel::warning);
  }
  wiring::HotKeyCommands keys;
  keys.toggleRunning = [actions = actions_.get()] { actions->common().toggleRunning(); };
  keys.toggleWindow = [window = main_.rules.get()] { window->toggle(); };
  keys.changeMode = [actions = actions_.get()] { actions->common().updateMode(); };
  keys.toggleSystemProxy = [&settings] { wiring::toggleSystemProxy(settings); };
  keys.toggleTun = tunSwitch(settings, *runtime_, *actions_);
  modules_.hotKeys =
      std::make_unique<wiring::HotKeyWiring>(settings, hotkeys_.get(), std::move(keys));

  // The tray is rebuilt when what it shows changes; its clicks go through the manager.
  tray_.manager = std::make_unique<shell::TrayManager>(
      *tray_.menu, *main_.render, [window = main_.rules.get()] { window->show(); },
      [tray = tray_.app.get(), &settings, runtime = runtime_.get()] {
        return tray->update(wiring::trayState(settings, *runtime));
      });
  // The language in effect is the user's choice, else the platform's; it is published after the
  // next frame, and the tray's texts follow a change of language.
  localeFollower_ = std::make_unique<actions::LocaleFollower>(
      settings.appSetting, *runtime_, ui::systemMessageLocale().toStdString(),
      [flow = &windowFlow_](std::function<void()> f) { flow->afterNextFrame(std::move(f)); });
  // The exit: the settings saved with the window's geometry, the tray taken down, the system
  // proxy cleared, the window hidden and the core closed, within 3 s, then the end.
  actions::ShellHooks sh;
  sh.captureGeometry = [this](const models::WindowProps& stored) {
    return shell::captureNormalGeometry(*main_.host, stored, main_.rules->initialised());
  };
  sh.hideWindow = [window = main_.rules.get()] { window->hide(); };
  sh.closeWindow = [this] {
    if (window_) window_->hide();
    return app::Future<void>::value();
  };
  sh.trayShutdown = [tray = tray_.app.get()] {
    (void)tray->shutdown();
    return app::Future<void>::value();
  };
  sh.stopSystemProxy = [proxy = systemProxy_.get()] {
    if (proxy) (void)proxy->StopProxy();
    return app::Future<void>::value();
  };
  sh.exitApplication = [] {
    QCoreApplication::exit(0);
    return app::Future<void>::value();
  };
  systemAction_ = std::make_unique<actions::SystemAction>(*actions_, std::move(sh));
  exit_.parts.handleExit = [system = systemAction_.get()](bool save) {
    (void)system->handleExit(save);
  };
  modules_.tray = std::make_unique<wiring::TrayWiring>(
      settings, *runtime_,
      [manager = tray_.manager.get()](const shell::TrayState& s) { manager->onTrayState(s); },
      [manager = tray_.manager.get()](const std::string& locale) { manager->onLocale(locale); });
}

void AppRoot::buildCoreEvents() {
  auto& settings = boot_->settings();
  derived_ = std::make_unique<actions::DerivedContainers>(settings, *runtime_, *profiles_);
  global_.container = &derived_->container;
  modules_.proxiesFeed = std::make_unique<wiring::ProxiesPageFeed>(
      settings, *runtime_, profiles_->state(), *proxiesBridge_);
  ui::CoreEvents::Hooks h;
  actions::Actions* actions = actions_.get();
  h.updateGroupsDebounce = [actions] { actions->proxies().updateGroupsDebounce(); };
  // In front: shown and with the focus (a window hidden to the tray may leave the application
  // active).
  h.resumed = [this] {
    return window_ && window_->isVisible() && window_->isActive() &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
  };
  h.errorNotice = [notices = notices_.get()](const std::string& text) {
    notices->show(text, std::nullopt, models::MessageLevel::error);
  };
  h.coreLost = [actions] { actions->setup().coreLost(); };
  h.backgroundNotice = [exit = &exit_](const std::string& text) {
    exit->trayMessage(QString::fromStdString(text));
  };
  h.nextFrame = [flow = &windowFlow_](std::function<void()> f) {
    flow->afterNextFrame(std::move(f));
  };
  h.fullSetup = [actions] { (void)actions->setup().fullSetup(); };
  h.updateConfigDebounce = [actions] { actions->setup().updateConfigDebounce(); };
  h.startLog = [boot = boot_.get()] { boot->coreController().startLog(); };
  h.stopLog = [boot = boot_.get()] { boot->coreController().stopLog(); };
  h.geoUpdate = [actions](const app::GeoUpdate& u) {
    actions->geoResource().handleCoreUpdate(u.type, u.updating, u.skipped, u.error);
  };
  coreListener_ =
      std::make_unique<ui::CoreEvents>(debouncer_, throttler_, *runtime_, *coreApi_, std::move(h));
  coreEvents_.addListener(coreListener_.get());
  modules_.coreLink = std::make_unique<wiring::CoreLinkWiring>(settings, derived_->updateParams,
                                                               coreListener_->manager());
}

void AppRoot::buildStateManagers() {
  auto& settings = boot_->settings();
  shell::AppStateManager::Hooks h;
  providers::RuntimeContainers* runtime = runtime_.get();
  app::Bootstrap* boot = boot_.get();
  h.updateGroupsDebounce = [actions = actions_.get()] {
    actions->proxies().updateGroupsDebounce();
  };
  h.isStart = [runtime] { return wiring::running(*runtime); };
  h.stopListener = [api = coreApi_.get()] { (void)app::spawn(api->stopListener()); };
  h.startListener = [api = coreApi_.get()] { (void)app::spawn(api->startListener()); };
  h.addCheckIpNum = [runtime] { providers::add(runtime->checkIpNum); };
  h.renderResume = [render = main_.render.get()] { render->resume(); };
  h.nextFrame = [flow = &windowFlow_](std::function<void()> f) {
    flow->afterNextFrame(std::move(f));
  };
  // The IP check behind the dashboard's network detection, through the program's HTTP policy.
  actions::NetworkDetection::Options nd;
  nd.clock = &clock_;
  nd.debouncer = &debouncer_;
  nd.lookup = [boot](app::CancelToken token) { return boot->request().checkIp(std::move(token)); };
  // The start-up's own flag: it is the one set once the start-up has attached.
  nd.isInit = [boot] { return boot->appState().init.get(); };
  nd.isStart = [runtime] { return wiring::running(*runtime); };
  networkDetection_ = std::make_unique<actions::NetworkDetection>(std::move(nd));
  h.startCheck = [detection = networkDetection_.get()] { detection->startCheck(); };
  // Back in front: the permissions again, and a new IP check when the last one found nothing.
  h.permissionsCheck = [runtime] { actions::checkPermissions(*runtime); };
  h.tryCheckIp = [actions = actions_.get(), detection = networkDetection_.get()] {
    const auto& s = detection->state().get();
    actions->setup().tryCheckIp(s.ipInfo.has_value(), s.isLoading);
  };
  h.savePreferencesDebounce = [actions = actions_.get()] {
    actions->store().savePreferencesDebounce();
  };
  h.updateBrightness = [theme = themeAction_.get()] {
    theme->updateBrightness(wiring::platformBrightness());
  };
  appState_ = std::make_unique<shell::AppStateManager>(debouncer_, std::move(h));
  modules_.view = std::make_unique<wiring::WindowViewWiring>(
      *window_, [theme = themeAction_.get()](providers::ViewSize s) { theme->updateViewSize(s); },
      [manager = appState_.get()] { manager->onBrightness(); },
      [manager = appState_.get()] { manager->onPointerHover(); });
  // Ctrl+W saves and hides the window to the tray, whatever minimizeOnExit says.
  modules_.closeShortcut =
      std::make_unique<wiring::CloseShortcut>(*window_, [exit = &exit_] { exit->close(false); });
  modules_.appState = std::make_unique<wiring::AppStateWiring>(
      settings, *runtime_, boot_->appState().init, derived_->suspend, *appState_);
  QObject::connect(&app_, &QGuiApplication::applicationStateChanged, &app_,
                   [this](Qt::ApplicationState s) {
                     if (modules_.appState) modules_.appState->applicationState(s);
                   });

  // Connectivity: the kernel's links and addresses, the Wi-Fi name only while some network is
  // excluded; the current connections are the first list, as a change from nothing.
  wiring::ConnectivityWiring::Hooks ch;
  ch.ssid = [] { return platform::netwatch::CurrentSsid(); };
  ch.localIp = [] { return shell::preferredLocalIp(shell::localInterfaces()); };
  modules_.connectivity =
      std::make_unique<wiring::ConnectivityWiring>(settings, *runtime_, std::move(ch));
  modules_.connectivity->onKinds(platform::netwatch::KindsOf(platform::netwatch::ListInterfaces()));
  auto watcher = platform::netwatch::WatchLinux([this](std::vector<platform::netwatch::Kind> k) {
    // Reported on the watcher's thread; handled on the event loop.
    QMetaObject::invokeMethod(
        &app_,
        [this, kinds = std::move(k)] {
          if (modules_.connectivity) modules_.connectivity->onKinds(kinds);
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

QCoro::Task<void> AppRoot::attachAfterFirstFrame() {
  try {
    co_await boot_->attach();
  } catch (const std::exception& e) {
    common::log(std::string("start-up attach failed: ") + e.what(), common::LogLevel::warning);
  }
}

void AppRoot::showInitFailure(const QString& failure, const QString& trace) {
  common::log("start-up failed: " + failure.toStdString(), common::LogLevel::error);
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
  windowFlow_.attach(window_, nullptr, bridge_.get());
  windowFlow_.screenshotTo(options_.screenshot);
#ifdef VELORA_AUTOMATION
  if (!options_.automation.isEmpty()) {
    automation_ = std::make_unique<ui::Automation>(*engine_);
    addBasicCommands(*automation_);
    if (!automation_->listen(options_.automation)) {
      common::log("automation socket not available", common::LogLevel::error);
    }
  }
#endif
}

#ifdef VELORA_AUTOMATION
void AppRoot::setUpAutomation() {
  if (options_.automation.isEmpty()) return;
  automation_ = std::make_unique<ui::Automation>(*engine_);
  addProgramCommands(*automation_, ProgramParts{boot_->settings(), *runtime_, *profiles_, *notices_,
                                                *tray_.native, exit_, boot_->coreService(),
                                                *networkDetection_});
  if (!automation_->listen(options_.automation)) {
    common::log("automation socket not available", common::LogLevel::error);
  }
}
#endif

}  // namespace velora::root
