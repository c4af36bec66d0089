/*
 * Turns proxy state into a tray icon and menu, and routes clicks back to callbacks. AppTray::spec
 * builds a TraySpec, encodeTray gives it ids, JSON and a signature, and Tray::show sends that to
 * the native side unless the signature matches the last accepted one. Clicks return through
 * Tray::onNativeCall, which finds the id in items_, runs the action and then tells the listener
 * that TrayManager installed. TrayManager also asks for a rebuild when the state or locale
 * changes.
 */
#include "app/managers/tray.h"

#include <boost/json/serialize.hpp>

namespace velora::shell {

namespace json = boost::json;

EncodedTray encodeTray(const TraySpec& spec) {
  EncodedTray out;
  out.toolTip = spec.toolTip;
  int64_t id = 1024;
  for (const auto& item : spec.menu) {
    json::object m;
    m["id"] = id;
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        m["type"] = "separator";
        break;
      case TrayMenuItem::Kind::checkbox:
        m["type"] = "checkbox";
        m["label"] = item.label;
        m["enabled"] = item.enabled;
        m["checked"] = item.checked;
        break;
      case TrayMenuItem::Kind::action:
        m["type"] = "action";
        m["label"] = item.label;
        m["enabled"] = item.enabled;
        break;
    }
    out.menu.push_back(std::move(m));
    // Ids are positions, not identities: in AppTray's menu 1032 is the copy item while the proxy
    // is off but systemProxy while it is on. The map therefore has to be replaced together with
    // the menu it was made for.
    out.items[id++] = item;
  }
  json::object sig;
  sig["icon"] = json::object{{"asset", spec.icon.asset},
                             {"isTemplate", spec.icon.isTemplate},
                             {"size", spec.icon.size},
                             {"position", "leading"}};
  sig["toolTip"] = spec.toolTip;
  // Actions cannot be serialised and stay out of the signature, so show has to refresh items_ even
  // when the signatures match.
  sig["menu"] = out.menu;
  out.signature = json::serialize(sig);
  return out;
}

orvane::Status Tray::show(const TraySpec& spec) {
  EncodedTray enc = encodeTray(spec);
  if (shown_ && signature_ == enc.signature) {
    // Nothing visible changed; the actions still move to the new callbacks.
    items_ = std::move(enc.items);
    return orvane::Ok();
  }
  json::object args;
  args["id"] = exeId_;
  args["icon"] = json::object{{"isTemplate", spec.icon.isTemplate},
                              {"size", spec.icon.size},
                              {"position", "leading"},
                              {"path", assetPath_ ? assetPath_(spec.icon.asset) : spec.icon.asset}};
  args["toolTip"] = enc.toolTip;
  args["title"] = "";
  args["menu"] = enc.menu;
  auto r = native_.show(args);
  if (r && *r) {
    items_ = std::move(enc.items);
    signature_ = std::move(enc.signature);
    shown_ = true;
    return orvane::Ok();
  }
  // Reached on false or on an error. With no signature the next show calls the native side again,
  // even for the same spec, while items_ keeps the ids of the last accepted menu. An error is
  // passed on; a plain false still returns Ok.
  signature_.reset();
  if (!r) return orvane::Fail(r.error());
  return orvane::Ok();
}

orvane::Status Tray::hide() {
  // Cleared even when nothing is shown, so a late click on an old id finds no action.
  items_.clear();
  signature_.reset();
  if (!shown_) return orvane::Ok();
  shown_ = false;
  return native_.hide();
}

orvane::Status Tray::openMenu() {
  if (!shown_) return orvane::Ok();
  return native_.openMenu();
}

void Tray::onNativeCall(std::string_view method, const json::value& args) {
  if (method == "onIconActivated") {
    notify(TrayEvent::iconActivated);
  } else if (method == "onMenuRequested") {
    notify(TrayEvent::menuRequested);
  } else if (method == "onMenuItemSelected") {
    const json::object* o = args.if_object();
    if (!o) return;
    const json::value* id = o->if_contains("id");
    // An id held as a string, a double or an unsigned value is dropped, not converted.
    if (!id || !id->is_int64()) return;
    auto it = items_.find(id->as_int64());
    if (it == items_.end() || it->second.kind == TrayMenuItem::Kind::separator) return;
    // A copy: the action may rebuild the menu and replace the map under us.
    auto action = it->second.action;
    if (action) action();
    notify(TrayEvent::menuItemSelected);
  }
}

std::string proxyEnvCommand(int port) {
  return "export all_proxy=http://127.0.0.1:" + std::to_string(port);
}

TraySpec AppTray::spec(const TrayState& s) const {
  using K = TrayMenuItem::Kind;
  TraySpec spec;
  // tunEnable counts only while started: isStart=false with tunEnable=true gives 1, and 3 needs
  // both to be true.
  int status = !s.isStart ? 1 : (s.tunEnable ? 3 : 2);
  spec.icon.asset = "assets/images/tray/windows/status_" + std::to_string(status) + ".ico";
  spec.toolTip = "Velora";
  auto& m = spec.menu;
  const auto& a = actions_;
  m.push_back({K::action, tr_("show"), false, true, a.showWindow});
  m.push_back({K::checkbox, tr_(s.isStart ? "stop" : "start"), false, true, a.toggleRunning});
  m.push_back({K::separator});
  for (auto mode : {models::Mode::rule, models::Mode::global, models::Mode::direct}) {
    const char* key = mode == models::Mode::rule ? "rule" : mode == models::Mode::global ? "global" : "direct";
    m.push_back({K::checkbox, tr_(key), s.mode == mode, true, [f = a.changeMode, mode] {
                   if (f) f(mode);
                 }});
  }
  m.push_back({K::separator});
  if (s.isStart) {
    m.push_back({K::checkbox, tr_("tun"), s.tunEnable, true, a.updateTun});
    m.push_back({K::checkbox, tr_("systemProxy"), s.systemProxy, true, a.updateSystemProxy});
    m.push_back({K::separator});
  }
  m.push_back({K::checkbox, tr_("autoLaunch"), s.autoLaunch, true, a.updateAutoLaunch});
  // The port is captured by value. Changing it from 7890 to 7891 alters nothing in the signature,
  // so the new number reaches the clipboard through the items_ swap that show does on a match.
  m.push_back({K::action, tr_("copyEnvVar"), false, true, [f = a.copyToClipboard, port = s.port] {
                 if (f) f(proxyEnvCommand(port));
               }});
  m.push_back({K::separator});
  m.push_back({K::action, tr_("exit"), false, true, a.handleExit});
  return spec;
}

orvane::Status AppTray::update(const TrayState& s) {
  // Without this, a state change arriving after shutdown would bring the icon back.
  if (shutdown_) return orvane::Ok();
  return tray_.show(spec(s));
}

orvane::Status AppTray::shutdown() {
  shutdown_ = true;
  return tray_.hide();
}

}  // namespace velora::shell

#include "app/common/common.h"
#include "app/managers/window.h"

namespace velora::shell {

TrayManager::TrayManager(Tray& tray, Render& render, std::function<void()> showWindow,
                         std::function<orvane::Status()> updateTray)
    : tray_(tray), render_(render), showWindow_(std::move(showWindow)),
      updateTray_(std::move(updateTray)) {
  // The listener holds this, so the destructor has to detach it. Tray keeps a single listener; a
  // second manager on the same tray would replace this one.
  tray_.setListener([this](TrayEvent e) {
    switch (e) {
      case TrayEvent::iconActivated:
        if (showWindow_) showWindow_();
        break;
      case TrayEvent::menuRequested:
        if (auto st = tray_.openMenu(); !st) {
          common::log("Tray operation failed: " + st.error().Text(), common::LogLevel::error);
        }
        break;
      case TrayEvent::menuItemSelected:
        render_.active();
        break;
    }
  });
}

TrayManager::~TrayManager() { tray_.setListener(nullptr); }

void TrayManager::update() {
  if (auto st = updateTray_(); !st) {
    common::log("Tray operation failed: " + st.error().Text(), common::LogLevel::error);
  }
}

void TrayManager::onTrayState(const TrayState& s) {
  // An empty last_ equals no state, so the first one always rebuilds. Fields the menu does not
  // display, such as port, count as changes too.
  if (last_ == s) return;
  last_ = s;
  update();
}

void TrayManager::onLocale(const std::string& locale) {
  // Compared before locale_ is overwritten. The calls "en", "en", "zh_CN" rebuild once, on the
  // third.
  bool changed = locale_ && *locale_ != locale;
  locale_ = locale;
  if (changed) update();
}

}  // namespace velora::shell
