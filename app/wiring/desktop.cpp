/*
 * Joins the stored settings and the runtime state to the system proxy, launch at login, the tray
 * and the hotkeys. The toggle functions only write to containers; the wiring classes watch those
 * containers and pass the new state on to their manager or callback. A press on a hotkey thus goes
 * through a command to a setting, and from there back out to the platform. The objects passed in
 * by reference are kept by the watches and must outlive the wiring.
 */
#include "app/wiring/desktop.h"

#include "app/corelink/desktop/async.h"

namespace velora::wiring {

void toggleSystemProxy(providers::SettingsContainers& settings) {
  // Works on a copy and sets it back whole, so the other network settings keep their values and
  // the watchers are told through set().
  auto net = settings.networkSetting.get();
  net.systemProxy = !net.systemProxy;
  settings.networkSetting.set(std::move(net));
}

bool toggleAutoLaunch(providers::SettingsContainers& settings) {
  auto app = settings.appSetting.get();
  app.autoLaunch = !app.autoLaunch;
  // Read before the move below, after which app no longer holds a dependable value.
  const bool on = app.autoLaunch;
  settings.appSetting.set(std::move(app));
  return on;
}

void toggleTun(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
               const std::function<void()>& askAgain) {
  auto engine = settings.patchBrannocConfig.get();
  // Example: with the switch stored on and the state unauthorized, the tray shows off. A press
  // then leaves the switch on, sets the state to none and asks again. In any other state the press
  // flips the stored switch, so a second press while the state is still none stores off.
  if (engine.tun.enable &&
      runtime.authorizedTunEnable.get() == providers::TunAuthorizationState::unauthorized) {
    runtime.authorizedTunEnable.set(providers::TunAuthorizationState::none);
    if (askAgain) askAgain();
    return;
  }
  engine.tun.enable = !engine.tun.enable;
  settings.patchBrannocConfig.set(std::move(engine));
}

SystemProxyWiring::SystemProxyWiring(providers::SettingsContainers& settings,
                                     providers::RuntimeContainers& runtime,
                                     platform::desktop::SystemProxy& proxy)
    : settings_(settings), runtime_(runtime), manager_(proxy) {
  // publish() reads everything afresh, so it does not matter which of the four containers changed.
  follows_.any([this] { publish(); }, runtime_.runTime, runtime_.listening,
               settings_.networkSetting, settings_.patchBrannocConfig);
  publish();
}

void SystemProxyWiring::publish() {
  const auto& net = settings_.networkSetting.get();
  shell::ProxyState st;
  // A start time alone is not enough: until the runtime is also listening, the state is reported
  // as not started.
  st.isStart = running(runtime_) && runtime_.listening.get();
  st.systemProxy = net.systemProxy;
  st.bassDomain = net.bypassDomain;
  st.port = static_cast<int>(settings_.patchBrannocConfig.get().mixedPort);
  manager_.onProxyState(st);
}

LaunchAtLoginWiring::LaunchAtLoginWiring(providers::SettingsContainers& settings,
                                         shell::WindowContainer& container) {
  follows_.value(settings.appSetting, [&container](const models::AppSettingProps& a) {
    container.onAutoLaunch(a.autoLaunch);
  });
  container.onAutoLaunch(settings.appSetting.get().autoLaunch);
}

shell::TrayState trayState(const providers::SettingsContainers& settings,
                           const providers::RuntimeContainers& runtime) {
  shell::TrayState s;
  const auto& app = settings.appSetting.get();
  s.autoLaunch = app.autoLaunch;
  s.showTrayTitle = app.showTrayTitle;
  s.isStart = running(runtime);
  s.systemProxy = settings.networkSetting.get().systemProxy;
  const auto& engine = settings.patchBrannocConfig.get();
  s.mode = engine.mode;
  s.port = static_cast<int>(engine.mixedPort);
  // What the core was sent: the user's switch, and only while the helper serves the core (without
  // it the switch stays stored, and TUN off).
  s.tunEnable = engine.tun.enable && runtime.authorizedTunEnable.get() ==
                                         providers::TunAuthorizationState::authorized;
  return s;
}

TrayWiring::TrayWiring(providers::SettingsContainers& settings,
                       providers::RuntimeContainers& runtime,
                       std::function<void(const shell::TrayState&)> state,
                       std::function<void(const std::string& locale)> locale) {
  // These are the containers trayState() reads. A field taken from another container needs that
  // container added here, or the tray would show an old value.
  follows_.any([&settings, &runtime, state] { state(trayState(settings, runtime)); },
               runtime.runTime, runtime.authorizedTunEnable, settings.appSetting,
               settings.networkSetting, settings.patchBrannocConfig);
  follows_.value(runtime.loadedLocale, [locale](const std::optional<std::string>& l) {
    if (l) locale(*l);
  });
  // A locale loaded before the watch began raises no change, so it is handed over here. If none is
  // loaded yet, the watch delivers it later.
  if (const auto& l = runtime.loadedLocale.get()) locale(*l);
}

// The callback given to manager_ copies a weak pointer to alive_, which works because alive_ is
// declared, and so built, before manager_.
HotKeyWiring::HotKeyWiring(providers::SettingsContainers& settings,
                           platform::hotkeys::HotKeys* keys, HotKeyCommands commands)
    : commands_(std::move(commands)),
      manager_(keys, [this, alive = std::weak_ptr<bool>(alive_)](models::HotAction a) {
        // The backend's thread: the command runs on the event loop, unless this is gone by then.
        app::post([this, alive, a] {
          // A press may still be queued when this object is destroyed. The destructor sets the
          // flag to false and then releases it, so the check fails and run() is not called on a
          // dead object.
          if (auto on = alive.lock(); on && *on) run(a);
        });
      }) {
  follows_.value(settings.hotKeyActions, [this](const std::vector<models::HotKeyAction>& l) {
    manager_.onHotKeyActions(l);
  });
  manager_.onHotKeyActions(settings.hotKeyActions.get());
}

void HotKeyWiring::run(models::HotAction a) {
  // A command left empty is skipped, so a caller may fill in only some of them.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (a) {
    case models::HotAction::start:
      call(commands_.toggleRunning);
      break;
    case models::HotAction::view:
      call(commands_.toggleWindow);
      break;
    case models::HotAction::mode:
      call(commands_.changeMode);
      break;
    case models::HotAction::proxy:
      call(commands_.toggleSystemProxy);
      break;
    case models::HotAction::tun:
      call(commands_.toggleTun);
      break;
  }
}

}  // namespace velora::wiring
