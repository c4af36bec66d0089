#include "listener/listener.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/gofmt/gofmt.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/hostport.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"

namespace orvane::listener {

namespace {

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

int PortOfAddress(const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return 0;
  int v = 0;
  for (char ch : hp->port) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
    if (v > 65535) return 0;
  }
  return v;
}

// The record of a forward as a mapping.
struct TunnelMapping {
  std::vector<std::string> network;
  std::string address, target, proxy;
};

}  // namespace

Result<TunnelConfig> TunnelConfig::Parse(const boost::json::value& v) {
  TunnelConfig t;
  if (!v.is_string()) {
    if (!v.is_object()) return Fail("tunnel: expected a mapping or a text");
    const auto& o = v.as_object();
    auto text = [&](const char* key, std::string* out) -> Status {
      auto* f = o.if_contains(key);
      if (!f || f->is_null()) return Ok();
      if (!f->is_string()) return Fail(gofmt::Sprintf("tunnel: %s must be a text", key));
      *out = std::string(f->as_string());
      return Ok();
    };
    if (auto* n = o.if_contains("network"); n && !n->is_null()) {
      if (!n->is_array()) return Fail("tunnel: network must be a list");
      for (const auto& w : n->as_array()) {
        if (!w.is_string()) return Fail("tunnel: network must be a list of texts");
        t.network.emplace_back(w.as_string());
      }
    }
    if (auto s = text("address", &t.address); !s) return Fail(s.error());
    if (auto s = text("target", &t.target); !s) return Fail(s.error());
    if (auto s = text("proxy", &t.proxy); !s) return Fail(s.error());
    return t;
  }
  const std::string whole(v.as_string());
  auto pieces = Split(whole, ',');
  for (auto& p : pieces) p = TrimSpace(p);
  if (pieces.size() != 3 && pieces.size() != 4) {
    return Fail(gofmt::Sprintf("invalid tunnel config %s", whole));
  }
  for (const auto& n : Split(pieces[0], '/')) {
    if (n != "tcp" && n != "udp") return Fail(gofmt::Sprintf("invalid tunnel network %s", n));
    t.network.push_back(n);
  }
  for (const auto* piece : {&pieces[1], &pieces[2]}) {
    if (!netip::SplitHostPort(*piece)) {
      return Fail(gofmt::Sprintf("invalid tunnel target or address %s", *piece));
    }
  }
  t.address = pieces[1];
  t.target = pieces[2];
  if (pieces.size() == 4) t.proxy = pieces[3];
  return t;
}

std::string Ports::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("port").Int(port);
  w.Key("socks-port").Int(socks_port);
  w.Key("redir-port").Int(redir_port);
  w.Key("tproxy-port").Int(tproxy_port);
  w.Key("mixed-port").Int(mixed_port);
  w.Key("ss-config").String(ss_config);
  w.Key("vmess-config").String(vmess_config);
  w.EndObject();
  return w.Take();
}

std::string GenAddr(std::string_view host, int port, bool allow_lan) {
  if (!allow_lan) return gofmt::Sprintf("127.0.0.1:%d", port);
  if (host == "*") return gofmt::Sprintf(":%d", port);
  return gofmt::Sprintf("%s:%d", std::string(host), port);
}

bool PortIsZero(std::string_view addr) {
  auto hp = netip::SplitHostPort(addr);
  return !hp || hp->port.empty() || hp->port == "0";
}

Registry::Registry(runtime::WorkerPool& workers, adapter::inbound::SettingsPtr settings,
                   auth::AuthStorePtr default_auth_store, tun::Factory tun_factory,
                   constant::path::RecordPtr paths, component::ca::TrustStorePtr trust)
    : workers_(workers),
      inbound_settings_(std::move(settings)),
      default_store_(std::move(default_auth_store)),
      tun_factory_(tun_factory ? std::move(tun_factory) : tun::Factory(tun::New)),
      paths_(std::move(paths)),
      trust_(std::move(trust)),
      lc_(inbound_settings_),
      settings_(std::make_shared<const RegistrySettings>()) {}

Registry::~Registry() {
  StopListener();
  {
    std::lock_guard lk(named_mu_);
    for (auto& [name, l] : named_) (void)l->Close();
    named_.clear();
  }
  std::lock_guard lk(forwards_mu_);
  for (auto* table : {&tcp_forwards_, &udp_forwards_}) {
    for (auto& [k, f] : *table) {
      if (f.tcp) (void)f.tcp->Close();
      if (f.udp) (void)f.udp->Close();
    }
    table->clear();
  }
}

void Registry::SetAllowLan(bool allow) {
  std::lock_guard lk(settings_mu_);
  auto next = std::make_shared<RegistrySettings>(*settings_);
  next->allow_lan = allow;
  settings_ = std::move(next);
}

void Registry::SetBindAddress(std::string addr) {
  std::lock_guard lk(settings_mu_);
  auto next = std::make_shared<RegistrySettings>(*settings_);
  next->bind_address = std::move(addr);
  settings_ = std::move(next);
}

std::string Registry::AddrFor(int port) const {
  auto s = Settings();
  return GenAddr(s->bind_address, port, s->allow_lan);
}

void Registry::ReCreateHTTP(int port, const constant::TunnelPtr& tunnel) {
  std::lock_guard lk(http_mu_);
  const std::string addr = AddrFor(port);
  if (http_) {
    if (http_->RawAddress() == addr) return;
    (void)http_->Close();
    http_.reset();
  }
  if (PortIsZero(addr)) return;
  AuthServer cfg{.enable = true, .listen = addr};
  auto l = http::New(MakeEnv(), lc_, cfg, tunnel);
  if (!l) {
    log::Errorln("Start HTTP server error: %s", l.error().Text());
    return;
  }
  http_ = *l;
  log::Infoln("HTTP proxy listening at: %s", http_->Address());
}

void Registry::ReCreateSocks(int port, const constant::TunnelPtr& tunnel) {
  std::lock_guard lk(socks_mu_);
  const std::string addr = AddrFor(port);
  bool tcp_match = false, udp_match = false;
  if (socks_) {
    if (socks_->RawAddress() == addr) {
      tcp_match = true;
    } else {
      (void)socks_->Close();
      socks_.reset();
    }
  }
  if (socks_udp_) {
    if (socks_udp_->RawAddress() == addr) {
      udp_match = true;
    } else {
      (void)socks_udp_->Close();
      socks_udp_.reset();
    }
  }
  if (tcp_match && udp_match) return;
  if (PortIsZero(addr)) return;
  AuthServer cfg{.enable = true, .listen = addr};
  auto assoc = std::make_shared<socks::Associations>();
  auto l = socks::New(MakeEnv(), lc_, cfg, tunnel, {}, assoc);
  if (!l) {
    log::Errorln("Start SOCKS server error: %s", l.error().Text());
    return;
  }
  auto u = socks::UDPListener::New(MakeEnv(), lc_, cfg, tunnel, {}, assoc);
  if (!u) {
    (void)(*l)->Close();
    log::Errorln("Start SOCKS server error: %s", u.error().Text());
    return;
  }
  socks_ = *l;
  socks_udp_ = *u;
  log::Infoln("SOCKS proxy listening at: %s", socks_->Address());
}

void Registry::ReCreateRedir(int port, const constant::TunnelPtr&) {
  std::lock_guard lk(redir_mu_);
  const std::string addr = AddrFor(port);
  if (redir_) {
    if (redir_->RawAddress() == addr) return;
    (void)redir_->Close();
    redir_.reset();
  }
  // The UDP companion slot never holds a listener on this platform.
  if (PortIsZero(addr)) return;
  auto l = redir::Listener::New(workers_, addr);
  if (!l) {
    log::Errorln("Start Redir server error: %s", l.error().Text());
    return;
  }
  redir_ = *l;
  if (auto u = tproxy::NewUDP(workers_, addr); !u) {
    log::Warnln("Failed to start Redir UDP Listener: %s", u.error().Text());
  }
  log::Infoln("Redirect proxy listening at: %s", redir_->Address());
}

void Registry::ReCreateTProxy(int port, const constant::TunnelPtr&) {
  std::lock_guard lk(tproxy_mu_);
  const std::string addr = AddrFor(port);
  if (PortIsZero(addr)) return;
  if (auto s = tproxy::New(workers_, addr); !s) {
    log::Errorln("Start TProxy server error: %s", s.error().Text());
  }
}

void Registry::ReCreateMixed(int port, const constant::TunnelPtr& tunnel) {
  std::lock_guard lk(mixed_mu_);
  const std::string addr = AddrFor(port);
  bool tcp_match = false, udp_match = false;
  if (mixed_) {
    if (mixed_->RawAddress() == addr) {
      tcp_match = true;
    } else {
      (void)mixed_->Close();
      mixed_.reset();
    }
  }
  if (mixed_udp_) {
    if (mixed_udp_->RawAddress() == addr) {
      udp_match = true;
    } else {
      (void)mixed_udp_->Close();
      mixed_udp_.reset();
    }
  }
  if (tcp_match && udp_match) return;
  if (PortIsZero(addr)) return;
  AuthServer cfg{.enable = true, .listen = addr};
  auto assoc = std::make_shared<socks::Associations>();
  auto l = mixed::New(MakeEnv(), lc_, cfg, tunnel, {}, assoc);
  if (!l) {
    log::Errorln("Start Mixed(http+socks) server error: %s", l.error().Text());
    return;
  }
  // The datagrams of the mixed port carry the SOCKS listener's default inbound name.
  auto u = socks::UDPListener::New(MakeEnv(), lc_, cfg, tunnel, {}, assoc);
  if (!u) {
    (void)(*l)->Close();
    log::Errorln("Start Mixed(http+socks) server error: %s", u.error().Text());
    return;
  }
  mixed_ = *l;
  mixed_udp_ = *u;
  log::Infoln("Mixed(http+socks) proxy listening at: %s", mixed_->Address());
}

void Registry::ReCreateTun(config::Tun record, const constant::TunnelPtr& tunnel) {
  config::Sort(record);
  std::lock_guard lk(tun_mu_);
  if (tun_ && config::Equal(record, last_tun_)) {
    tun_->OnReload();
  } else {
    if (tun_) (void)tun_->Close();
    tun_.reset();
    if (record.enable) {
      auto l = tun_factory_(record, tunnel, {});
      if (!l) {
        log::Errorln("Start TUN listening error: %s", l.error().Text());
        record.enable = false;
      } else {
        tun_ = *l;
        log::Infoln("[TUN] Tun adapter listening at: %s", tun_->Address());
      }
    }
  }
  last_tun_ = std::move(record);
}

config::Tun Registry::LastTunConfig() {
  std::lock_guard lk(tun_mu_);
  return last_tun_;
}

config::Tun Registry::GetTunConf() {
  std::lock_guard lk(tun_mu_);
  return tun_ ? tun_->Config() : last_tun_;
}

void Registry::PatchTunnel(const std::vector<TunnelConfig>& list,
                           const constant::TunnelPtr& tunnel) {
  std::lock_guard lk(forwards_mu_);
  using Identity = std::tuple<std::string, std::string, std::string, std::string>;
  std::vector<Identity> running;
  for (auto* table : {&tcp_forwards_, &udp_forwards_}) {
    for (const auto& [k, f] : *table) {
      Identity id{f.network, f.addr, f.target, f.proxy};
      if (std::find(running.begin(), running.end(), id) == running.end()) running.push_back(id);
    }
  }
  std::vector<Identity> wanted;
  for (const auto& t : list) {
    for (const auto& n : t.network) wanted.emplace_back(n, t.address, t.target, t.proxy);
  }
  for (const auto& id : running) {
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) continue;
    auto& table = std::get<0>(id) == "tcp" ? tcp_forwards_ : udp_forwards_;
    const auto key = gofmt::Sprintf("%s/%s/%s", std::get<1>(id), std::get<2>(id), std::get<3>(id));
    if (auto it = table.find(key); it != table.end()) {
      if (it->second.tcp) (void)it->second.tcp->Close();
      if (it->second.udp) (void)it->second.udp->Close();
      table.erase(it);
    }
  }
  adapter::inbound::ListenConfig lc(inbound_settings_, 0);
  for (const auto& id : wanted) {
    if (std::find(running.begin(), running.end(), id) != running.end()) continue;
    const auto& [network, addr, target, proxy] = id;
    const auto key = gofmt::Sprintf("%s/%s/%s", addr, target, proxy);
    Forward f{network, addr, target, proxy, nullptr, nullptr};
    if (network == "tcp") {
      auto l = tunnel::Listener::New(workers_, addr, target, proxy, lc, tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", target, l.error().Text());
        continue;
      }
      f.tcp = *l;
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", target, proxy, f.tcp->Address());
      tcp_forwards_[key] = std::move(f);
    } else {
      auto l = tunnel::PacketConn::New(workers_, addr, target, proxy, lc, tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", target, l.error().Text());
        continue;
      }
      f.udp = *l;
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", target, proxy, f.udp->Address());
      udp_forwards_[key] = std::move(f);
    }
  }
}

Ports Registry::GetPorts() {
  Ports p;
  {
    std::lock_guard lk(http_mu_);
    if (http_) p.port = PortOfAddress(http_->Address());
  }
  {
    std::lock_guard lk(socks_mu_);
    if (socks_) p.socks_port = PortOfAddress(socks_->Address());
  }
  {
    std::lock_guard lk(redir_mu_);
    if (redir_) p.redir_port = PortOfAddress(redir_->Address());
  }
  {
    std::lock_guard lk(mixed_mu_);
    if (mixed_) p.mixed_port = PortOfAddress(mixed_->Address());
  }
  return p;
}

void Registry::StopListener() {
  {
    std::lock_guard lk(socks_mu_);
    if (socks_) (void)socks_->Close();
    if (socks_udp_) (void)socks_udp_->Close();
    socks_.reset();
    socks_udp_.reset();
  }
  {
    std::lock_guard lk(http_mu_);
    if (http_) (void)http_->Close();
    http_.reset();
  }
  {
    std::lock_guard lk(redir_mu_);
    if (redir_) (void)redir_->Close();
    redir_.reset();
  }
  {
    std::lock_guard lk(mixed_mu_);
    if (mixed_) (void)mixed_->Close();
    if (mixed_udp_) (void)mixed_udp_->Close();
    mixed_.reset();
    mixed_udp_.reset();
  }
  {
    std::lock_guard lk(tun_mu_);
    if (tun_) (void)tun_->Close();
    tun_.reset();
  }
}

int Registry::SocketOf(std::string_view slot) {
  if (slot == "http") {
    std::lock_guard lk(http_mu_);
    return http_ ? http_->NativeHandle() : -1;
  }
  if (slot == "socks") {
    std::lock_guard lk(socks_mu_);
    return socks_ ? socks_->NativeHandle() : -1;
  }
  if (slot == "mixed") {
    std::lock_guard lk(mixed_mu_);
    return mixed_ ? mixed_->NativeHandle() : -1;
  }
  return -1;
}

std::map<std::string, std::string> Registry::Forwards() {
  std::lock_guard lk(forwards_mu_);
  std::map<std::string, std::string> out;
  for (const auto& [k, f] : tcp_forwards_) out["tcp:" + k] = f.tcp->Address();
  for (const auto& [k, f] : udp_forwards_) out["udp:" + k] = f.udp->Address();
  return out;
}

}  // namespace orvane::listener
