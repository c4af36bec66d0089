#include "listener/forward/inbound.h"

#include "log/log.h"

namespace orvane::listener::forward {

namespace S = structure;

const S::Fields& TunnelOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&TunnelOption::base>("BaseOption"),
      S::Field<&TunnelOption::network>("Network", R"(inbound:"network")"),
      S::Field<&TunnelOption::target>("Target", R"(inbound:"target")"),
  };
  return f;
}

std::string OptionToString(const TunnelOption& o) {
  jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  w.Key("Network");
  w.BeginArray();
  for (const auto& s : o.network) w.String(s);
  w.EndArray();
  w.Key("Target").String(o.target);
  w.EndObject();
  return w.Take();
}

Result<std::shared_ptr<ForwardListener>> ForwardListener::New(std::shared_ptr<TunnelOption> o) {
  auto parsed = Parse(o->base);
  if (!parsed) return Fail(parsed.error());
  auto c = std::make_shared<inbound::Config<TunnelOption>>(o);
  return std::shared_ptr<ForwardListener>(
      new ForwardListener(std::move(o), std::move(c), parsed->first, std::move(parsed->second)));
}

ForwardListener::~ForwardListener() { (void)Close(); }

Status ForwardListener::Listen(constant::TunnelPtr tunnel) {
  if (auto st = CheckAttached(); !st) return st;
  const auto lc = opt_->base.ListenConfig(env_.settings, env_.clock);
  for (const auto& addr : Addresses()) {
    for (const auto& word : opt_->network) {
      if (word == "tcp") {
        auto l = Listener::New(*env_.workers, addr, opt_->target, opt_->base.special_proxy, lc,
                               tunnel, opt_->base.Additions());
        if (!l) return Fail(l.error());
        tcp_.push_back(*l);
      } else if (word == "udp") {
        auto u = PacketConn::New(*env_.workers, addr, opt_->target, opt_->base.special_proxy, lc,
                                 tunnel, opt_->base.Additions());
        if (!u) return Fail(u.error());
        udp_.push_back(*u);
      } else {
        log::Warnln("unknown network type: %s, passed", word);
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), opt_->target, Address());
  return Ok();
}

std::string ForwardListener::Address() const {
  std::vector<std::string> parts;
  for (const auto& l : tcp_) parts.push_back("tcp://" + l->Address());
  for (const auto& u : udp_) parts.push_back("udp://" + u->Address());
  return inbound::JoinComma(parts);
}

Status ForwardListener::Close() {
  std::vector<Error> errs;
  for (const auto& l : tcp_) {
    if (auto st = l->Close(); !st)
      errs.push_back(Errorf("close tcp listener %s err: %w", l->Address(), st.error()));
  }
  for (const auto& u : udp_) {
    if (auto st = u->Close(); !st)
      errs.push_back(Errorf("close udp listener %s err: %w", u->Address(), st.error()));
  }
  return inbound::Joined(errs);
}

}  // namespace orvane::listener::forward

namespace orvane::listener {

void RegisterTunnel(inbound::InboundTypes& types) {
  using namespace forward;
  inbound::AddListener(types, "tunnel", TunnelOption{}, &ForwardListener::New);
}

}  // namespace orvane::listener
