/*
 * Keeps the running inbound listeners in step with the configuration: fixed server slots, one
 * top-level TUN adapter, named listeners and tunnel forwards. Setters swap in a new settings
 * snapshot, and the ReCreate calls hand that snapshot and a value to the slot, so a changed
 * setting reaches a slot when it is next recreated. PatchTunnel instead compares the wanted
 * forwards with the running ones and touches only the differences. Start failures are kept as
 * texts to be asked for later and are not returned to the caller. TUN state, named listeners,
 * forwards and settings each have their own mutex.
 */
#include "listener/listener.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/gofmt/gofmt.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/hostport.h"
#include "common/strings/strings.h"
#include "log/log.h"
#include "transport/sudoku/handshake.h"

namespace orvane::listener {

namespace {

// Keeps empty pieces, so the result has one more piece than there are separators: "a,,b" gives
// "a", "", "b", and an empty text gives one empty piece. Callers can therefore index the first
// piece without a check.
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

// The record of a forward as a mapping.
struct TunnelMapping {
  std::vector<std::string> network;
  std::string address, target, proxy;
};

}  // namespace

// Accepts two forms. A mapping is checked for the types of its fields; any other value must be a
// text such as "tcp/udp, a:1, b:2, P", which gives networks tcp and udp, address a:1, target b:2
// and proxy P.
Result<TunnelConfig> TunnelConfig::Parse(const boost::json::value& v) {
  TunnelConfig t;
  if (!v.is_string()) {
    if (!v.is_object()) return Fail("tunnel: expected a mapping or a text");
    const auto& o = v.as_object();
    // Reads one optional text field; a missing key or a null leaves *out empty and still counts as
    // success.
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
  // Spaces are trimmed around commas only. The networks are split afterwards and compared exactly,
  // so "tcp / udp" is refused because its first part is "tcp " with a space.
  for (auto& p : pieces) p = std::string(strings::TrimSpace(p));
  // The proxy is the optional fourth piece; without it t.proxy stays empty.
  if (pieces.size() != 3 && pieces.size() != 4) {
    return Fail(gofmt::Sprintf("invalid tunnel config %s", whole));
  }
  // An empty network piece still yields one empty name here, so it is refused and never gives a
  // forward without networks.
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

// Optional collaborators get defaults when null: tun::New, a new replay protector and the built-in
// types. The listen config is built from the members inbound_settings_ and clock_, since the
// parameters of those values have already been moved from.
Registry::Registry(runtime::WorkerPool& workers, clock::ClockPtr clock,
                   adapter::inbound::SettingsPtr settings, auth::AuthStorePtr default_auth_store,
                   tun::Factory tun_factory, inbound::InboundTypesPtr types,
                   constant::path::RecordPtr paths, component::ca::TrustStorePtr trust,
                   std::shared_ptr<transport::sudoku::ReplayProtector> sudoku_replay)
    : workers_(workers),
      clock_(clock::Require(std::move(clock), "listener registry")),
      inbound_settings_(std::move(settings)),
      default_store_(std::move(default_auth_store)),
      tun_factory_(tun_factory ? std::move(tun_factory) : tun::Factory(tun::New)),
      paths_(std::move(paths)),
      trust_(std::move(trust)),
      sudoku_replay_(sudoku_replay ? std::move(sudoku_replay)
                                   : std::make_shared<transport::sudoku::ReplayProtector>()),
      lc_(inbound_settings_, clock_),
      settings_(std::make_shared<const RegistrySettings>()),
      types_(types ? std::move(types) : BuiltinTypes()) {
  // The slots are created once, in the order of the type table, and every later walk over them
  // follows that order.
  for (const auto& server : types_->Servers()) {
    slots_.push_back({server.key, server.slot_name, server.make()});
  }
}

// StopListener takes the TUN and named locks itself, so it runs before either is held here. It
// leaves forwards and the other named listeners open, which is why both are closed afterwards.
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

// Copies the settings, changes the copy and swaps the pointer, so a reader holding the earlier
// snapshot never sees it change. The lock covers the whole copy and swap; otherwise two setters at
// once could lose one change.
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

// A slot whose key is absent is still recreated, with a null value, so that a setting removed from
// the configuration reaches its slot too.
void Registry::ReCreateServers(const boost::json::object& settings,
                               const constant::TunnelPtr& tunnel) {
  for (const auto& slot : slots_) {
    auto* v = settings.if_contains(slot.key);
    ReCreateServer(slot.key, v ? *v : boost::json::value(), tunnel);
  }
}

// Finds the slot by its configuration key; an unknown key does nothing. The address and LAN flag
// come from the same snapshot, so they belong together even if a setter runs meanwhile.
void Registry::ReCreateServer(std::string_view key, const boost::json::value& setting,
                              const constant::TunnelPtr& tunnel) {
  for (const auto& slot : slots_) {
    if (slot.key != key) continue;
    auto s = Settings();
    const Env env = MakeEnv();
    slot.slot->ReCreate(setting,
                        inbound::SlotContext{.env = env,
                                             .lc = lc_,
                                             .allow_lan = s->allow_lan,
                                             .bind_address = s->bind_address},
                        tunnel);
    return;
  }
}

// The port shortcuts wrap the number as a JSON value and take the same path as a full
// configuration.
void Registry::ReCreateHTTP(int port, const constant::TunnelPtr& tunnel) {
  ReCreateServer("port", port, tunnel);
}
void Registry::ReCreateSocks(int port, const constant::TunnelPtr& tunnel) {
  ReCreateServer("socks-port", port, tunnel);
}
void Registry::ReCreateRedir(int port, const constant::TunnelPtr& tunnel) {
  ReCreateServer("redir-port", port, tunnel);
}
void Registry::ReCreateTProxy(int port, const constant::TunnelPtr& tunnel) {
  ReCreateServer("tproxy-port", port, tunnel);
}
void Registry::ReCreateMixed(int port, const constant::TunnelPtr& tunnel) {
  ReCreateServer("mixed-port", port, tunnel);
}

// An unchanged record on a running adapter only triggers OnReload. Otherwise the old adapter is
// closed before the factory runs, so the two never overlap, and a failed start leaves no adapter.
void Registry::ReCreateTun(config::Tun record, const constant::TunnelPtr& tunnel) {
  // last_tun_ was sorted in the same way, so both sides of the comparison below are in the same
  // order.
  config::Sort(record);
  std::lock_guard lk(tun_mu_);
  tun_error_.clear();
  if (tun_ && config::Equal(record, last_tun_)) {
    tun_->OnReload();
  } else {
    if (tun_) (void)tun_->Close();
    tun_.reset();
    if (record.enable) {
      auto l = tun_factory_(record, tunnel, {});
      if (!l) {
        log::Errorln("Start TUN listening error: %s", l.error().Text());
        tun_error_ = "tun " + record.device + ": " + l.error().Text();
        // Stored as disabled, so the last record doesn't claim an adapter that failed to start.
        // With tun_ empty, the next call with the same record tries again.
        record.enable = false;
      } else {
        tun_ = *l;
        log::Infoln("[TUN] Tun adapter listening at: %s", tun_->Address());
      }
    }
  }
  last_tun_ = std::move(record);
}

std::string Registry::TunStartError() {
  std::lock_guard lk(tun_mu_);
  return tun_error_;
}

config::Tun Registry::LastTunConfig() {
  std::lock_guard lk(tun_mu_);
  return last_tun_;
}

// A running adapter answers with its own record, which may differ from the requested one; without
// an adapter the last request is returned.
config::Tun Registry::GetTunConf() {
  std::lock_guard lk(tun_mu_);
  return tun_ ? tun_->Config() : last_tun_;
}

// A forward is identified by network, address, target and proxy together. If tcp a:1 to b:2 is
// running and the list asks for tcp and udp of the same, the tcp one stays untouched and only udp
// is opened.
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
  // Closing comes before opening, so a forward whose proxy or target alone changed can bind the
  // address its predecessor held.
  for (const auto& id : running) {
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) continue;
    auto& table = std::get<0>(id) == "tcp" ? tcp_forwards_ : udp_forwards_;
    // The key leaves out the network because each network has its own table. It must be built just
    // as in the opening loop below, or the lookup would miss the entry.
    const auto key = gofmt::Sprintf("%s/%s/%s", std::get<1>(id), std::get<2>(id), std::get<3>(id));
    if (auto it = table.find(key); it != table.end()) {
      if (it->second.tcp) (void)it->second.tcp->Close();
      if (it->second.udp) (void)it->second.udp->Close();
      table.erase(it);
    }
  }
  adapter::inbound::ListenConfig lc(inbound_settings_, clock_, 0);
  // Holds failures of the latest call only. A failed forward is not stored in a table, so the next
  // call with the same list tries it again.
  forward_errors_.clear();
  auto failed = [this](const std::string& network, const std::string& addr,
                       const std::string& target, const Error& e) {
    log::Errorln("Start tunnel %s error: %s", target, e.Text());
    forward_errors_.push_back(
        gofmt::Sprintf("tunnel %s/%s %s: %s", network, target, addr, e.Text()));
  };
  for (const auto& id : wanted) {
    // Forwards that were already running and are still wanted survived the closing loop, so they
    // are skipped here.
    if (std::find(running.begin(), running.end(), id) != running.end()) continue;
    const auto& [network, addr, target, proxy] = id;
    const auto key = gofmt::Sprintf("%s/%s/%s", addr, target, proxy);
    Forward f{network, addr, target, proxy, nullptr, nullptr};
    if (network == "tcp") {
      auto l = forward::Listener::New(workers_, addr, target, proxy, lc, tunnel);
      if (!l) {
        failed(network, addr, target, l.error());
        continue;
      }
      f.tcp = *l;
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", target, proxy, f.tcp->Address());
      tcp_forwards_[key] = std::move(f);
    } else {
      auto l = forward::PacketConn::New(workers_, addr, target, proxy, lc, tunnel);
      if (!l) {
        failed(network, addr, target, l.error());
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
  for (const auto& slot : slots_) slot.slot->Report(p);
  return p;
}

// Keeps last_tun_, but empties tun_, so a later ReCreateTun with the same record opens the adapter
// anew. Forwards are not closed here.
void Registry::StopListener() {
  for (const auto& slot : slots_) slot.slot->Close();
  {
    std::lock_guard lk(tun_mu_);
    if (tun_) (void)tun_->Close();
    tun_.reset();
    tun_error_.clear();
  }
  // A named TUN adapter takes the machine's traffic like the top-level one: turning the
  // listeners off closes it too, and the next PatchInboundListeners opens it again. Other named
  // listeners stay.
  std::lock_guard lk(named_mu_);
  for (auto it = named_.begin(); it != named_.end();) {
    if (dynamic_cast<inbound::TunListener*>(it->second.get())) {
      (void)it->second->Close();
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = named_.erase(it);
    } else {
      ++it;
    }
  }
}

// Looks up by slot name, not by the configuration key that ReCreateServer uses; -1 means no slot
// has that name.
int Registry::SocketOf(std::string_view name) {
  for (const auto& slot : slots_) {
    if (slot.name == name) return slot.slot->Socket();
  }
  return -1;
}

// Lists slot failures first, then named listeners, then forwards. The locks are taken one after
// the other, so the list is not a snapshot of a single moment. The top-level adapter's failure is
// reported by TunStartError instead.
std::vector<std::string> Registry::StartErrors() {
  std::vector<std::string> out;
  for (const auto& slot : slots_) {
    std::string e = slot.slot->StartError();
    if (!e.empty()) out.push_back(std::string(slot.key) + " " + std::move(e));
  }
  {
    std::lock_guard lk(named_mu_);
    out.insert(out.end(), named_errors_.begin(), named_errors_.end());
  }
  std::lock_guard lk(forwards_mu_);
  out.insert(out.end(), forward_errors_.begin(), forward_errors_.end());
  return out;
}

// The prefix keeps apart a tcp and a udp forward with the same key, giving names such as
// "tcp:a:1/b:2/P". The listener pointers need no null check, as PatchTunnel stores an entry only
// after its listener has started.
std::map<std::string, std::string> Registry::Forwards() {
  std::lock_guard lk(forwards_mu_);
  std::map<std::string, std::string> out;
  for (const auto& [k, f] : tcp_forwards_) out["tcp:" + k] = f.tcp->Address();
  for (const auto& [k, f] : udp_forwards_) out["udp:" + k] = f.udp->Address();
  return out;
}

}  // namespace orvane::listener
