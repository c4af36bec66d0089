// The program's root: it owns and builds the application's object graph (the one clock, the core
// link's helper client and event manager, the start-up, the account, the actions, the window and
// the desktop's parts) and hands each part what it needs through its constructor. How the parts
// follow each other lives in the feature modules of app/wiring, which are tested on their own;
// what the program does at run time lives in its flows beside this file (exit_flow.h,
// window_flow.h, tun_authorization.h, account_flow.h). What stays here is building, handing out
// and the order of the start and of the teardown.
#pragma once

#include <QApplication>
#include <QCoroTask>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/actions/actions.h"
#include "app/actions/core_api.h"
#include "app/actions/derived_containers.h"
#include "app/actions/global_sources.h"
#include "app/actions/network_detection.h"
#include "app/actions/system_actions.h"
#include "app/authorized/client.h"
#include "app/authorized/controller.h"
#include "app/authorized/secure_storage.h"
#include "app/common/qt/qt_clock.h"
#include "app/common/scheduling.h"
#include "app/config/desktop/script_evaluator.h"
#include "app/config/desktop/startup.h"
#include "app/corelink/events.h"
#include "app/managers/app_state_manager.h"
#include "app/managers/qt/tray_native.h"
#include "app/managers/qt/window_host.h"
#include "app/managers/tray.h"
#include "app/managers/window.h"
#include "app/program/account_flow.h"
#include "app/program/exit_flow.h"
#include "app/program/tun_authorization.h"
#include "app/program/window_flow.h"
#include "app/shell/auth_view.h"
#include "app/shell/core_events.h"
#include "app/shell/gate.h"
#include "app/shell/instance_channel.h"
#include "app/shell/notices.h"
#include "app/shell/payment_flow.h"
#include "app/shell/proxies_bridge.h"
#include "app/shell/shell_bridge.h"
#include "app/widgets/environment.h"
#include "app/widgets/iconcache.h"
#include "app/wiring/desktop.h"
#include "app/wiring/shell.h"
#include "app/wiring/state.h"
#include "platform/desktop/desktop.h"
#include "platform/hotkeys/hotkeys.h"
#include "platform/netwatch/netwatch.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace velora::ui {
class Automation;
}

namespace velora::root {

inline constexpr char kAppId[] = "Velora";

class AppRoot {
 public:
  struct Options {
    QSize size;          // the window's size instead of the stored one
    QString screenshot;  // grab the window to this file once settled, then exit
#ifdef VELORA_AUTOMATION
    // The test build's extras: its remote control and the account service of a test.
    QString automation, accountUrl, accountCa;
    // The helper of a test, on a port of its own, and the program that installs it in place of
    // the system's authorisation prompt (run with the helper's path and "install").
    quint16 helperPort = 0;
    QString elevateWith;
#endif
  };

  AppRoot(QApplication& app, Options options);
  ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  // Takes the data directory, starts, runs the event loop and tears down; the exit code.
  int run();

 private:
  QCoro::Task<void> start();
  QCoro::Task<void> attachAfterFirstFrame();
  void buildActions();
  void buildIcons();
  void buildWindow();
  void buildTray();
  void buildDesktop();
  void buildCoreEvents();
  void buildStateManagers();
  void showInitFailure(const QString& failure, const QString& trace);
  ui::ProxiesBridge::Hooks proxiesPageHooks();
  bool running() const { return runtime_ && wiring::running(*runtime_); }
#ifdef VELORA_AUTOMATION
  void setUpAutomation();
#endif

  QApplication& app_;
  Options options_;
  manager::AppPath paths_;
  platform::desktop::InstanceLock lock_;
  ui::InstanceChannel channel_;

  // The one clock of the run and the core link's parts that the start-up is handed.
  common::QtClock clock_;
  common::Snowflake ids_;
  app::CoreEventManager coreEvents_;
  std::unique_ptr<app::HelperClient> helper_;
  common::Throttler throttler_{clock_};
  common::Debouncer debouncer_{clock_};
  // Runs the profiles' override scripts.
  app::ScriptEvaluator evaluator_{clock_};
  std::unique_ptr<widgets::KitEnvironment> kitEnv_;
  std::unique_ptr<app::Bootstrap> boot_;
  // The downloaded icons of proxy groups; the screens' icons read it until the engine goes.
  std::unique_ptr<widgets::IconFileCache> icons_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;

  // The flows, handed each part as it is built.
  ExitFlow exit_;
  WindowFlow windowFlow_;
  std::unique_ptr<TunAuthorization> tun_;

  // The account: its client to the service of this build, the session's keys in the system
  // keychain (in memory once the keychain fails), the controller and the view the screens read.
  struct Account {
    std::unique_ptr<authorized::AuthorizedClient> client;
    std::unique_ptr<authorized::SecureStorage> keychain;
    std::unique_ptr<authorized::FallbackSecureStorage> storage;
    std::unique_ptr<authorized::AuthController> controller;
    std::unique_ptr<ui::AuthView> view;
  } account_;

  // The state and the actions.
  actions::GlobalState global_;
  std::unique_ptr<providers::RuntimeContainers> runtime_;
  std::unique_ptr<actions::Profiles> profiles_;
  std::unique_ptr<app::ProfileFiles> files_;
  std::unique_ptr<actions::RealCoreApi> coreApi_;
  std::unique_ptr<actions::Actions> actions_;
  std::unique_ptr<actions::ThemeAction> themeAction_;  // the brightness and the view size
  std::unique_ptr<actions::SystemAction> systemAction_;  // the exit
  std::unique_ptr<actions::ThemeFollower> themeFollower_;
  std::unique_ptr<actions::LocaleFollower> localeFollower_;
  std::unique_ptr<actions::DerivedContainers> derived_;
  std::unique_ptr<actions::NetworkDetection> networkDetection_;

  // The window and what it shows.
  std::unique_ptr<ui::Gate> gate_;
  std::unique_ptr<SessionFollower> session_;
  std::unique_ptr<ui::ShellBridge> bridge_;
  std::unique_ptr<ui::NoticeModel> notices_;
  std::unique_ptr<ui::PaymentFlow> payment_;
  ui::ProxiesBridge* proxiesBridge_ = nullptr;  // owned by the QML engine
  // The main window's rules over its Qt window, and the filter of its Qt events.
  struct MainWindow {
    std::unique_ptr<shell::QtWindowHost> host;
    std::unique_ptr<shell::Render> render;
    std::unique_ptr<shell::Window> rules;
    std::unique_ptr<shell::WindowCaptionController> caption;
    std::unique_ptr<shell::WindowContainer> container;
    std::unique_ptr<shell::WindowEventFilter> events;
  } main_;

  // The desktop's parts.
  std::unique_ptr<platform::desktop::UrlSchemes> schemes_;
  std::unique_ptr<platform::desktop::AutoLaunch> autoLaunch_;
  std::unique_ptr<platform::desktop::SystemProxy> systemProxy_;
  std::unique_ptr<platform::hotkeys::HotKeys> hotkeys_;
  // The tray: its menu over the Qt icon, the application's items and the manager of its
  // rebuilds and clicks.
  struct Tray {
    std::unique_ptr<shell::Tray> menu;
    std::unique_ptr<shell::QtTrayNative> native;
    std::unique_ptr<shell::AppTray> app;
    std::unique_ptr<shell::TrayManager> manager;
  } tray_;
  std::unique_ptr<ui::CoreEvents> coreListener_;
  std::unique_ptr<shell::AppStateManager> appState_;

  // The feature modules; they go before the parts they follow, the last one first.
  struct Modules {
    std::unique_ptr<wiring::ShellStatusWiring> shellStatus;
    std::unique_ptr<wiring::ProxiesPageFeed> proxiesFeed;
    std::unique_ptr<wiring::SystemProxyWiring> systemProxy;
    std::unique_ptr<wiring::HotKeyWiring> hotKeys;
    std::unique_ptr<wiring::TrayWiring> tray;
    std::unique_ptr<wiring::CoreLinkWiring> coreLink;
    std::unique_ptr<wiring::AppStateWiring> appState;
    std::unique_ptr<wiring::ConnectivityWiring> connectivity;
    std::unique_ptr<wiring::WindowViewWiring> view;
    std::unique_ptr<wiring::CloseShortcut> closeShortcut;
    std::unique_ptr<wiring::LaunchAtLoginWiring> launchAtLogin;
  } modules_;
  std::unique_ptr<platform::netwatch::Watcher> netWatcher_;
#ifdef VELORA_AUTOMATION
  std::unique_ptr<ui::Automation> automation_;
#endif
  std::optional<QCoro::Task<void>> starting_;
  std::optional<QCoro::Task<void>> attaching_;
};

}  // namespace velora::root
