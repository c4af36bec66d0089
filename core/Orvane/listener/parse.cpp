#include "listener/anytls/inbound.h"
#include "listener/http/inbound.h"
#include "listener/hysteria2/inbound.h"
#include "listener/listener.h"
#include "listener/mieru/inbound.h"
#include "listener/mixed/inbound.h"
#include "listener/realm/inbound.h"
#include "listener/redir/inbound.h"
#include "listener/shadowquic/inbound.h"
#include "listener/shadowsocks/inbound.h"
#include "listener/snell/inbound.h"
#include "listener/socks/inbound.h"
#include "listener/sudoku/inbound.h"
#include "listener/trojan/inbound.h"
#include "listener/tuic/inbound.h"
#include "listener/vmess/inbound.h"
#include "listener/vless/inbound.h"
#include "listener/trusttunnel/inbound.h"
#include "listener/forward/inbound.h"
#include "log/log.h"

namespace orvane::listener {

inbound::InboundTypesPtr BuiltinTypes() {
  auto t = std::make_shared<inbound::InboundTypes>();
  // One line per inbound folder; the fixed slots are reconciled in this order.
  RegisterHttp(*t);
  RegisterSocks(*t);
  RegisterRedir(*t);
  RegisterMixed(*t);
  RegisterTun(*t);
  RegisterTunnel(*t);
  RegisterShadowSocks(*t);
  RegisterTrojan(*t);
  RegisterVmess(*t);
  RegisterVless(*t);
  RegisterMieru(*t);
  RegisterTuic(*t);
  RegisterAnyTLS(*t);
  RegisterSnell(*t);
  RegisterHysteria2(*t);
  RegisterHysteria2Realm(*t);
  RegisterShadowQuic(*t);
  RegisterTrustTunnel(*t);
  RegisterSudoku(*t);
  return t;
}

void Registry::PatchInboundListeners(
    const std::map<std::string, constant::InboundListenerPtr>& table,
    const constant::TunnelPtr& tunnel, bool drop) {
  std::lock_guard lk(named_mu_);
  // Everything replaced or dropped closes before anything new opens, so that two listeners that
  // swap their ports find them free.
  std::vector<std::pair<std::string, constant::InboundListenerPtr>> start;
  for (const auto& [name, l] : table) {
    auto it = named_.find(name);
    if (it != named_.end()) {
      auto running = it->second->Config();
      auto wanted = l->Config();
      if (running && wanted && running->Equal(*wanted)) continue;
      (void)it->second->Close();
      named_.erase(it);
    }
    start.emplace_back(name, l);
  }
  if (drop) {
    for (auto it = named_.begin(); it != named_.end();) {
      if (table.count(it->first) == 0) {
        (void)it->second->Close();
        it = named_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The failures of this reconcile only: a name that failed is not running, so the next one
  // tries it again.
  named_errors_.clear();
  for (const auto& [name, l] : start) {
    if (auto* base = dynamic_cast<inbound::Base*>(l.get())) base->Attach(MakeEnv());
    if (auto st = l->Listen(tunnel); !st) {
      log::Errorln("Listener %s listen err: %s", name, st.error().Text());
      // What opened before the failure is closed with the entry.
      (void)l->Close();
      named_errors_.push_back(name + " " + l->RawAddress() + ": " + st.error().Text());
      continue;
    }
    named_[name] = l;
  }
}

std::map<std::string, std::string> Registry::NamedListeners() {
  std::lock_guard lk(named_mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, l] : named_) out[name] = l->Address();
  return out;
}

}  // namespace orvane::listener
