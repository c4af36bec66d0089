#include "listener/redir/inbound.h"

#include "log/log.h"

namespace orvane::listener::redir {

namespace S = structure;

const S::Fields& RedirOption::StructureFields() {
  static const S::Fields f = {S::Embed<&RedirOption::base>("BaseOption")};
  return f;
}
const S::Fields& TProxyOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&TProxyOption::base>("BaseOption"),
      S::Field<&TProxyOption::udp>("UDP", R"(inbound:"udp,omitempty")"),
  };
  return f;
}

std::string OptionToString(const RedirOption& o) {
  jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  w.EndObject();
  return w.Take();
}
std::string OptionToString(const TProxyOption& o) {
  jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  w.Key("UDP").Bool(o.udp);
  w.EndObject();
  return w.Take();
}

Result<std::shared_ptr<TransparentListener>> TransparentListener::NewRedir(
    std::shared_ptr<RedirOption> o) {
  auto parsed = Parse(o->base);
  if (!parsed) return Fail(parsed.error());
  auto c = std::make_shared<inbound::Config<RedirOption>>(o);
  const inbound::BaseOption* b = &o->base;
  return std::shared_ptr<TransparentListener>(new TransparentListener(
      b, false, false, std::move(o), std::move(c), parsed->first, std::move(parsed->second)));
}

Result<std::shared_ptr<TransparentListener>> TransparentListener::NewTProxy(
    std::shared_ptr<TProxyOption> o) {
  auto parsed = Parse(o->base);
  if (!parsed) return Fail(parsed.error());
  auto c = std::make_shared<inbound::Config<TProxyOption>>(o);
  const inbound::BaseOption* b = &o->base;
  bool udp = o->udp;
  return std::shared_ptr<TransparentListener>(new TransparentListener(
      b, true, udp, std::move(o), std::move(c), parsed->first, std::move(parsed->second)));
}

TransparentListener::~TransparentListener() { (void)Close(); }

Status TransparentListener::Listen(constant::TunnelPtr) {
  if (auto st = CheckAttached(); !st) return st;
  for (const auto& addr : Addresses()) {
    if (tproxy_) {
      // This platform cannot learn a transparent connection's destination: tproxy always fails.
      if (auto st = tproxy::New(*env_.workers, env_.clock, addr); !st) return st;
      if (udp_) {
        if (auto st = tproxy::NewUDP(*env_.workers, env_.clock, addr); !st) return st;
      }
      continue;
    }
    auto l = Listener::New(*env_.workers, env_.clock, addr);
    if (!l) return Fail(l.error());
    redirs_.push_back(*l);
  }
  if (tproxy_) {
    log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
  } else {
    log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
  }
  return Ok();
}

std::string TransparentListener::Address() const {
  std::vector<std::string> parts;
  for (const auto& l : redirs_) parts.push_back(l->Address());
  return inbound::JoinComma(parts);
}

Status TransparentListener::Close() {
  std::vector<Error> errs;
  for (const auto& l : redirs_) {
    if (auto st = l->Close(); !st)
      errs.push_back(Errorf("close redir listener %s err: %w", l->Address(), st.error()));
  }
  return inbound::Joined(errs);
}

}  // namespace orvane::listener::redir

namespace orvane::listener {

void RegisterRedir(inbound::InboundTypes& types) {
  using namespace redir;
  inbound::AddListener(types, "redir", RedirOption{}, &TransparentListener::NewRedir);
  TProxyOption tproxy;
  tproxy.udp = true;
  inbound::AddListener(types, "tproxy", std::move(tproxy), &TransparentListener::NewTProxy);

  types.AddServer("redir-port", "redir", [] {
    return inbound::NewPortSlot({
        .open = [](const inbound::SlotContext& ctx, const std::string& addr,
                   const constant::TunnelPtr&) -> Result<inbound::PortServer> {
          auto l = Listener::New(*ctx.env.workers, ctx.env.clock, addr);
          if (!l) return Fail(l.error());
          // The UDP companion slot never holds a listener on this platform.
          if (auto u = tproxy::NewUDP(*ctx.env.workers, ctx.env.clock, addr); !u) {
            log::Warnln("Failed to start Redir UDP Listener: %s", u.error().Text());
          }
          return inbound::PortServer{.raw_address = (*l)->RawAddress(),
                                     .address = (*l)->Address(),
                                     .close = [l = *l] { (void)l->Close(); }};
        },
        .start_error = "Start Redir server error: %s",
        .listening = "Redirect proxy listening at: %s",
        .report = &inbound::Ports::redir_port,
    });
  });
  // The tproxy slot stays empty on this platform: every start fails and is logged.
  types.AddServer("tproxy-port", "tproxy", [] {
    return inbound::NewPortSlot({
        .open = [](const inbound::SlotContext& ctx, const std::string& addr,
                   const constant::TunnelPtr&) -> Result<inbound::PortServer> {
          if (auto s = tproxy::New(*ctx.env.workers, ctx.env.clock, addr); !s) return Fail(s.error());
          return inbound::PortServer{.raw_address = addr, .address = addr};
        },
        .start_error = "Start TProxy server error: %s",
        .listening = "",
        .report = &inbound::Ports::tproxy_port,
    });
  });
}

}  // namespace orvane::listener
