/*
 * Keeps the dial settings as a shared snapshot that is replaced, not edited. Load hands out the
 * current one; the setters go through Update, which copies it, changes the copy and swaps it in,
 * so a caller that loaded earlier keeps a consistent view.
 */
#include "component/dialer/settings.h"

namespace orvane::component::dialer {

DialSettingsPtr Settings::Load() const {
  std::lock_guard lk(mu_);
  return current_;
}

// change runs with the lock held, so it must not call back into these settings. If it throws,
// current_ is left as it was.
void Settings::Update(const std::function<void(DialSettings&)>& change) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<DialSettings>(*current_);
  change(*next);
  current_ = std::move(next);
}

void Settings::SetDefaultInterface(std::string name) {
  Update([&](DialSettings& s) { s.default_interface = std::move(name); });
}

// The first finder stays: with A installed, installing B returns false.
bool Settings::InstallDefaultInterfaceFinder(const InterfaceFinderPtr& f) {
  bool installed = false;
  Update([&](DialSettings& s) {
    if (s.interface_finder) return;
    s.interface_finder = f;
    installed = true;
  });
  return installed;
}

// Matches by pointer, so removing B while A is installed returns false and leaves A in place.
bool Settings::RemoveDefaultInterfaceFinder(const InterfaceFinderPtr& f) {
  bool removed = false;
  Update([&](DialSettings& s) {
    if (s.interface_finder != f) return;
    s.interface_finder = nullptr;
    removed = true;
  });
  return removed;
}

void Settings::SetDefaultRoutingMark(int32_t mark) {
  Update([&](DialSettings& s) { s.routing_mark = mark; });
}

void Settings::SetTcpConcurrent(bool v) {
  Update([&](DialSettings& s) { s.tcp_concurrent = v; });
}

void Settings::SetKeepAliveIdle(std::chrono::seconds v) {
  Update([&](DialSettings& s) { s.keep_alive_idle = v; });
}

void Settings::SetKeepAliveInterval(std::chrono::seconds v) {
  Update([&](DialSettings& s) { s.keep_alive_interval = v; });
}

void Settings::SetDisableKeepAlive(bool v) {
  Update([&](DialSettings& s) { s.disable_keep_alive = v; });
}

void Settings::SetProxyServerHostResolver(ResolverPtr r) {
  Update([&](DialSettings& s) { s.proxy_server_host_resolver = std::move(r); });
}

void Settings::SetIP4PConverter(std::function<netip::AddrPort(const netip::AddrPort&)> f) {
  Update([&f](DialSettings& s) { s.ip4p = std::move(f); });
}

}  // namespace orvane::component::dialer
