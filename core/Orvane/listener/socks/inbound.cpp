#include "listener/socks/inbound.h"

namespace orvane::listener::socks {

Result<inbound::AuthOpened> OpenWithUDP(const StreamOpen& open, const Env& env,
                                        const adapter::inbound::ListenConfig& lc,
                                        const AuthServer& cfg, const constant::TunnelPtr& tunnel,
                                        const Additions& additions, bool udp) {
  // One association table per address, shared by its stream and UDP listeners.
  auto assoc = std::make_shared<Associations>();
  auto l = open(env, lc, cfg, tunnel, additions, assoc);
  if (!l) return Fail(l.error());
  inbound::AuthOpened out{.stream = *l};
  if (!udp) return out;
  auto u = UDPListener::New(env, lc, cfg, tunnel, additions, assoc);
  if (!u) {
    (void)(*l)->Close();
    return Fail(u.error());
  }
  out.udp = std::make_shared<inbound::CompanionOf<UDPListener>>(*u);
  return out;
}

inbound::ServerSlotPtr NewPortSlot(StreamOpen open, std::string start_error, std::string listening,
                                   int inbound::Ports::*report) {
  return inbound::NewPortSlot({
      .open = [open = std::move(open)](const inbound::SlotContext& ctx, const std::string& addr,
                                       const constant::TunnelPtr& tunnel)
          -> Result<inbound::PortServer> {
        AuthServer cfg{.enable = true, .listen = addr};
        auto o = OpenWithUDP(open, ctx.env, ctx.lc, cfg, tunnel, {}, true);
        if (!o) return Fail(o.error());
        return inbound::PortServer{.raw_address = o->stream->RawAddress(),
                                   .address = o->stream->Address(),
                                   .socket = o->stream->NativeHandle(),
                                   .close = [o = *o] {
                                     (void)o.stream->Close();
                                     (void)o.udp->Close();
                                   }};
      },
      .start_error = std::move(start_error),
      .listening = std::move(listening),
      .report = report,
  });
}

namespace {

Result<stream::ListenerPtr> OpenSocks(const Env& env, const adapter::inbound::ListenConfig& lc,
                                      const AuthServer& cfg, const constant::TunnelPtr& tunnel,
                                      const Additions& additions, const AssociationsPtr& assoc) {
  return socks::New(env, lc, cfg, tunnel, additions, assoc);
}

}  // namespace

}  // namespace orvane::listener::socks

namespace orvane::listener {

void RegisterSocks(inbound::InboundTypes& types) {
  using namespace socks;
  inbound::SocksOption defaults;
  defaults.udp = true;
  inbound::AddAuthListener(
      types, "socks", std::move(defaults),
      {.title = "SOCKS",
       .open = [](const Env& env, const adapter::inbound::ListenConfig& lc, const AuthServer& cfg,
                  const constant::TunnelPtr& tunnel, const Additions& additions, bool udp) {
         return OpenWithUDP(OpenSocks, env, lc, cfg, tunnel, additions, udp);
       }});
  types.AddServer("socks-port", "socks", [] {
    return NewPortSlot(OpenSocks, "Start SOCKS server error: %s", "SOCKS proxy listening at: %s",
                       &inbound::Ports::socks_port);
  });
}

}  // namespace orvane::listener
