#include "app/managers/desktop_managers.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "app/common/common.h"

namespace velora::shell {

using common::LogLevel;

void ProxyManager::onProxyState(const ProxyState& s) {
  if (last_ == s) return;
  last_ = s;
  if (s.isStart && s.systemProxy && (s.port < 1 || s.port > 65535)) {
    // A port that cannot be set counts as a refused setting; the desktop is left untouched.
    common::log("update system proxy failed", LogLevel::warning);
    return;
  }
  auto r = s.isStart && s.systemProxy ? proxy_.StartProxy(s.port, s.bassDomain) : proxy_.StopProxy();
  if (!r) {
    common::log("update system proxy failed: " + r.error().Text(), LogLevel::warning);
  } else if (!*r) {
    common::log("update system proxy failed", LogLevel::warning);
  }
}

namespace {
const char* actionName(models::HotAction a) {
  switch (a) {
    case models::HotAction::start: return "start";
    case models::HotAction::view: return "view";
    case models::HotAction::mode: return "mode";
    case models::HotAction::proxy: return "proxy";
    case models::HotAction::tun: return "tun";
  }
  return "unknown";
}

platform::hotkeys::Modifier toPlatform(models::KeyboardModifier m) {
  using P = platform::hotkeys::Modifier;
  switch (m) {
    case models::KeyboardModifier::alt: return P::kAlt;
    case models::KeyboardModifier::capsLock: return P::kCapsLock;
    case models::KeyboardModifier::control: return P::kControl;
    case models::KeyboardModifier::fn: return P::kFn;
    case models::KeyboardModifier::meta: return P::kMeta;
    case models::KeyboardModifier::shift: return P::kShift;
  }
  return P::kControl;
}
}  // namespace

HotKeyManager::HotKeyManager(platform::hotkeys::HotKeys* hotkeys,
                             std::function<void(models::HotAction)> run)
    : hotkeys_(hotkeys) {
  if (!hotkeys_) return;
  hotkeys_->SetHandler([run = std::move(run)](int id) {
    if (id < 0 || id > 4 || !run) return;
    run(static_cast<models::HotAction>(id));
  });
}

HotKeyManager::~HotKeyManager() {
  if (hotkeys_) hotkeys_->SetHandler(nullptr);
}

void HotKeyManager::onHotKeyActions(const std::vector<models::HotKeyAction>& list) {
  if (last_ == list) return;
  last_ = list;
  if (!hotkeys_) return;
  std::vector<platform::hotkeys::HotKeySpec> specs;
  for (const auto& a : list) {
    if (!a.key || a.modifiers.empty()) continue;
    platform::hotkeys::HotKeySpec s;
    s.id = static_cast<int>(a.action);
    s.key = static_cast<int>(*a.key);
    for (auto m : a.modifiers) s.modifiers.push_back(toPlatform(m));
    specs.push_back(std::move(s));
  }
  auto r = hotkeys_->SetHotKeys(specs);
  if (!r) {
    common::log("update hotkeys failed: " + r.error().Text(), LogLevel::warning);
    return;
  }
  std::string registered;
  for (const auto& s : specs) {
    bool failed = false;
    for (const auto& f : *r) failed |= f.id == s.id;
    if (failed) continue;
    registered += registered.empty() ? "" : ", ";
    registered += actionName(static_cast<models::HotAction>(s.id));
  }
  for (const auto& f : *r) {
    common::log(std::string("hotkey ") + actionName(static_cast<models::HotAction>(f.id)) +
                    " not registered: " + f.message,
                LogLevel::warning);
  }
  if (!registered.empty()) common::log("hotkeys registered: " + registered);
}

bool HotKeyManager::handleWindowKey(const std::string& key, bool ctrl, bool otherModifiers,
                                    const WindowShortcuts& s) {
  if (key == "W" && ctrl && !otherModifiers) {
    if (s.closeToTray) s.closeToTray();
    return true;
  }
  if (key == "Escape" && !ctrl && !otherModifiers) {
    if (s.popPage) s.popPage();
    return true;
  }
  return false;
}

void ConnectivityManager::onConnectivity(const std::vector<ConnectionKind>& kinds) {
  wifi_ = std::find(kinds.begin(), kinds.end(), ConnectionKind::wifi) != kinds.end();
  updateSsid();
  if (h_.onChange) h_.onChange(kinds);
}

void ConnectivityManager::onExcludedEmpty(bool empty) {
  if (excludedEmpty_ == empty) return;
  excludedEmpty_ = empty;
  updateSsid();
}

void ConnectivityManager::updateSsid() {
  const uint64_t gen = ++generation_;
  if (!wifi_ || excludedEmpty_.value_or(true)) {
    if (h_.publish) h_.publish(std::nullopt);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  h_.getSsid([this, gen, alive](std::optional<std::string> ssid, std::optional<std::string> err) {
    auto a = alive.lock();
    if (!a || !*a || gen != generation_) return;
    if (err) {
      common::log("Unable to read the Wi-Fi SSID: " + *err, LogLevel::warning);
      if (h_.publish) h_.publish(std::nullopt);
      return;
    }
    if (h_.publish) h_.publish(ssid);
    common::log("Wi-fi SSID: " + ssid.value_or(""), LogLevel::info);
  });
}

void LocaleManager::onLocale(const std::string& locale) {
  if (last_ == locale) return;
  last_ = locale;
  std::weak_ptr<bool> alive = alive_;
  nextFrame_([this, alive, locale] {
    auto a = alive.lock();
    if (!a || !*a || last_ != locale) return;
    loaded_(locale);
  });
}

double textScale(bool userEnabled, double userFactor, double platformFactor) {
  double f = userEnabled ? userFactor : platformFactor;
  return std::clamp(f, 0.8, 1.4);
}

std::string preferredLocalIp(std::vector<LocalInterface> interfaces) {
  auto isWifi = [](const LocalInterface& i) {
    std::string n = i.name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n.find("wlan") != std::string::npos || n.find("wi-fi") != std::string::npos ||
           n == "en0" || n == "eth0";
  };
  std::stable_sort(interfaces.begin(), interfaces.end(), [&](const auto& a, const auto& b) {
    bool wa = isWifi(a), wb = isWifi(b);
    if (wa != wb) return wa;
    return !a.ipv4.empty() && b.ipv4.empty();
  });
  for (const auto& i : interfaces) {
    if (!i.ipv4.empty()) return i.ipv4.front();
    if (!i.ipv6.empty()) return i.ipv6.front();
  }
  return {};
}

std::vector<LocalInterface> localInterfaces() {
  std::vector<LocalInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto [it, fresh] = index.emplace(a->ifa_name, out.size());
    if (fresh) out.push_back({a->ifa_name, {}, {}});
    auto& iface = out[it->second];
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) iface.ipv4.push_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf))) iface.ipv6.push_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace velora::shell
