#include "common/structure/structure.h"
#include "listener/listener.h"
#include "log/log.h"

namespace orvane::listener {

namespace {

template <class Option>
Result<std::shared_ptr<Option>> Decode(const boost::json::object& entry, Option defaults) {
  auto o = std::make_shared<Option>(std::move(defaults));
  if (auto st = structure::NewTagDecoder("inbound").Decode(entry, o.get()); !st) {
    return Fail(st.error());
  }
  return o;
}

template <class T>
Result<constant::InboundListenerPtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return constant::InboundListenerPtr(std::move(*r));
}

Result<constant::InboundListenerPtr> NewAuth(const boost::json::object& entry,
                                             inbound::AuthListener::Kind kind) {
  if (kind == inbound::AuthListener::Kind::kHTTP) {
    auto o = Decode(entry, inbound::HTTPOption{});
    if (!o) return Fail(o.error());
    auto c = std::make_shared<inbound::Config<inbound::HTTPOption>>(*o);
    return Up(inbound::AuthListener::New(kind, *o, c));
  }
  inbound::SocksOption defaults;
  defaults.udp = true;
  auto o = Decode(entry, defaults);
  if (!o) return Fail(o.error());
  auto c = std::make_shared<inbound::Config<inbound::SocksOption>>(*o);
  return Up(inbound::AuthListener::New(kind, *o, c));
}

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const boost::json::object& entry) {
  auto it = entry.find("type");
  if (it == entry.end() || !it->value().is_string()) return Fail("missing type");
  const std::string word(it->value().as_string());
  using Kind = inbound::AuthListener::Kind;
  if (word == "http") return NewAuth(entry, Kind::kHTTP);
  if (word == "socks") return NewAuth(entry, Kind::kSocks);
  if (word == "mixed") return NewAuth(entry, Kind::kMixed);
  if (word == "redir") {
    auto o = Decode(entry, inbound::RedirOption{});
    if (!o) return Fail(o.error());
    return Up(inbound::TransparentListener::NewRedir(*o));
  }
  if (word == "tproxy") {
    inbound::TProxyOption defaults;
    defaults.udp = true;
    auto o = Decode(entry, defaults);
    if (!o) return Fail(o.error());
    return Up(inbound::TransparentListener::NewTProxy(*o));
  }
  if (word == "tunnel") {
    auto o = Decode(entry, inbound::TunnelOption{});
    if (!o) return Fail(o.error());
    return Up(inbound::ForwardListener::New(*o));
  }
  if (word == "tun") {
    inbound::TunOption defaults;
    defaults.tun.dns_hijack = {"0.0.0.0:53"};
    auto o = Decode(entry, defaults);
    if (!o) return Fail(o.error());
    return Up(inbound::TunListener::New(*o));
  }
  // Known types whose listeners this build does not have yet.
  for (std::string_view known :
       {"vless", "vmess", "anytls", "trojan", "shadowsocks", "snell", "trusttunnel",
        "hysteria2", "hysteria2-realm", "tuic", "shadowquic", "mieru", "sudoku"}) {
    if (word == known) return Fail(Errorf("inbound type %s is not available in this build", word));
  }
  return Fail(Errorf("unsupport proxy type: %s", word));
}

void Registry::PatchInboundListeners(
    const std::map<std::string, constant::InboundListenerPtr>& table,
    const constant::TunnelPtr& tunnel, bool drop) {
  std::lock_guard lk(named_mu_);
  for (const auto& [name, l] : table) {
    auto it = named_.find(name);
    if (it != named_.end()) {
      auto running = it->second->Config();
      auto wanted = l->Config();
      if (running && wanted && running->Equal(*wanted)) continue;
      (void)it->second->Close();
    }
    if (auto* base = dynamic_cast<inbound::Base*>(l.get())) base->Attach(MakeEnv());
    if (auto st = l->Listen(tunnel); !st) {
      log::Errorln("Listener %s listen err: %s", name, st.error().Text());
      // What opened before the failure is closed with the entry.
      (void)l->Close();
      named_.erase(name);
      continue;
    }
    named_[name] = l;
  }
  if (!drop) return;
  for (auto it = named_.begin(); it != named_.end();) {
    if (table.count(it->first) == 0) {
      (void)it->second->Close();
      it = named_.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<std::string, std::string> Registry::NamedListeners() {
  std::lock_guard lk(named_mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, l] : named_) out[name] = l->Address();
  return out;
}

}  // namespace orvane::listener
