/*
 * Translates containers, Qt's application state and the network watcher's reports into the types
 * the app-state and connectivity managers take. Both constructors subscribe and then push the
 * current values, so the managers do not wait for a first change. A network report enters at
 * onKinds, is converted by kindsOf, passes through the manager, and comes back through resultOf to
 * the reaction. That reaction refreshes the local IP and touches checkIpNum, one of the containers
 * AppStateWiring watches.
 */
#include "app/wiring/state.h"

#include <algorithm>

#include "app/providers/runtime.h"

namespace velora::wiring {

AppStateWiring::AppStateWiring(providers::SettingsContainers& settings,
                               providers::RuntimeContainers& runtime, providers::State<bool>& init,
                               providers::Derived<bool>& suspend, shell::AppStateManager& manager)
    : settings_(settings), runtime_(runtime), init_(init), manager_(manager) {
  // The whole app setting is watched, so a change unrelated to the dashboard also runs checkIp(),
  // which rebuilds its three values from scratch.
  follows_.any([this] { checkIp(); }, runtime_.checkIpNum, init_, settings_.appSetting);
  checkIp();
  follows_.any([this] { groups(); }, runtime_.currentPageLabel, runtime_.sortNum,
               settings_.proxiesStyleSetting);
  groups();
  follows_.value(suspend, [this](bool s) { manager_.onSuspend(s); });
  manager_.onSuspend(suspend.get());
  // Every change of the stored settings by value asks for the debounced save.
  follows_.value(settings_.config(), [this](const models::Config& c) { manager_.onConfig(c); });
  manager_.onConfig(settings_.config().get());
}

void AppStateWiring::checkIp() {
  const auto& widgets = settings_.appSetting.get().dashboardWidgets;
  shell::AppStateManager::CheckIp c;
  c.checkIpNum = static_cast<int>(runtime_.checkIpNum.get());
  // True when the network detection widget is on the dashboard; an empty list of widgets gives
  // false.
  c.containsDetection = std::find(widgets.begin(), widgets.end(),
                                  models::DashboardWidget::networkDetection) != widgets.end();
  c.isInit = init_.get();
  manager_.onCheckIp(c);
}

void AppStateWiring::groups() {
  shell::AppStateManager::NeedUpdateGroups g;
  g.isProxies = runtime_.currentPageLabel.get() == providers::PageLabel::proxies;
  g.sortNum = static_cast<int>(runtime_.sortNum.get());
  // The sort type travels as its number in text, so an enumerator with value 1 becomes "1".
  // Renumbering the enum changes this text.
  g.sortType = std::to_string(static_cast<int>(settings_.proxiesStyleSetting.get().sortType));
  manager_.onNeedUpdateGroups(g);
}

// Qt's suspended state is passed on as paused; the other three keep their meaning. A value outside
// these four reaches no manager.
void AppStateWiring::applicationState(Qt::ApplicationState s) {
  switch (s) {
    case Qt::ApplicationActive:
      manager_.onLifecycle(shell::Lifecycle::resumed);
      break;
    case Qt::ApplicationInactive:
      manager_.onLifecycle(shell::Lifecycle::inactive);
      break;
    case Qt::ApplicationHidden:
      manager_.onLifecycle(shell::Lifecycle::hidden);
      break;
    case Qt::ApplicationSuspended:
      manager_.onLifecycle(shell::Lifecycle::paused);
      break;
  }
}

namespace {

// Keeps order and duplicates: wifi followed by vpn stays wifi followed by vpn, and an empty list
// stays empty.
std::vector<shell::ConnectionKind> kindsOf(const std::vector<platform::netwatch::Kind>& in) {
  std::vector<shell::ConnectionKind> out;
  for (auto k : in) {
    switch (k) {
      case platform::netwatch::Kind::wifi:
        out.push_back(shell::ConnectionKind::wifi);
        break;
      case platform::netwatch::Kind::ethernet:
        out.push_back(shell::ConnectionKind::ethernet);
        break;
      case platform::netwatch::Kind::vpn:
        out.push_back(shell::ConnectionKind::vpn);
        break;
      case platform::netwatch::Kind::other:
        out.push_back(shell::ConnectionKind::other);
        break;
      case platform::netwatch::Kind::none:
        out.push_back(shell::ConnectionKind::none);
        break;
    }
  }
  return out;
}

// Also covers mobile and bluetooth, which kindsOf does not produce, because it has to accept every
// ConnectionKind the manager may pass.
app::ConnectivityResult resultOf(shell::ConnectionKind k) {
  switch (k) {
    case shell::ConnectionKind::wifi:
      return app::ConnectivityResult::wifi;
    case shell::ConnectionKind::ethernet:
      return app::ConnectivityResult::ethernet;
    case shell::ConnectionKind::mobile:
      return app::ConnectivityResult::mobile;
    case shell::ConnectionKind::vpn:
      return app::ConnectivityResult::vpn;
    case shell::ConnectionKind::bluetooth:
      return app::ConnectivityResult::bluetooth;
    case shell::ConnectionKind::other:
      return app::ConnectivityResult::other;
    case shell::ConnectionKind::none:
      return app::ConnectivityResult::none;
  }
  // Reached only by a value outside the enumerators, which counts as other.
  return app::ConnectivityResult::other;
}

}  // namespace

// The lambdas keep this and a reference to runtime, so this object must stay at its address and
// runtime must outlive it. The SSID is answered within the call itself, with nothing as the second
// argument.
ConnectivityWiring::ConnectivityWiring(providers::SettingsContainers& settings,
                                       providers::RuntimeContainers& runtime, Hooks hooks)
    : hooks_(std::move(hooks)),
      reaction_([this, &runtime] { runtime.localIp.set(hooks_.localIp()); },
                [&runtime] { providers::add(runtime.checkIpNum); }),
      manager_(shell::ConnectivityManager::Hooks{
          [this](auto answer) { answer(hooks_.ssid(), std::nullopt); },
          [&runtime](std::optional<std::string> ssid) { runtime.currentSSID.set(ssid); },
          [this](const std::vector<shell::ConnectionKind>& kinds) {
            // Converted one for one, so the reaction gets the same kinds in the same order as the
            // manager passed them.
            std::vector<app::ConnectivityResult> results;
            for (auto k : kinds) results.push_back(resultOf(k));
            reaction_.changed(results);
          }}) {
  // The manager learns only whether the exclusion list is empty, not the names in it.
  follows_.value(settings.excludeSSIDs, [this](const std::vector<std::string>& list) {
    manager_.onExcludedEmpty(list.empty());
  });
  manager_.onExcludedEmpty(settings.excludeSSIDs.get().empty());
}

// The entry point for the network watcher's reports; the manager decides when the reaction hears
// of them.
void ConnectivityWiring::onKinds(const std::vector<platform::netwatch::Kind>& kinds) {
  manager_.onConnectivity(kindsOf(kinds));
}

}  // namespace velora::wiring
