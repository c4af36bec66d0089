#include "listener/mixed/inbound.h"

#include "listener/mixed/mixed.h"
#include "listener/socks/inbound.h"

namespace orvane::listener::mixed {

namespace {

Result<stream::ListenerPtr> OpenMixed(const Env& env, const adapter::inbound::ListenConfig& lc,
                                      const AuthServer& cfg, const constant::TunnelPtr& tunnel,
                                      const adapter::inbound::Additions& additions,
                                      const socks::AssociationsPtr& assoc) {
  return mixed::New(env, lc, cfg, tunnel, additions, assoc);
}

}  // namespace

}  // namespace orvane::listener::mixed

namespace orvane::listener {

void RegisterMixed(inbound::InboundTypes& types) {
  using namespace mixed;
  inbound::MixedOption defaults;
  defaults.udp = true;
  inbound::AddAuthListener(
      types, "mixed", std::move(defaults),
      {.title = "Mixed(http+socks)",
       .open = [](const Env& env, const adapter::inbound::ListenConfig& lc, const AuthServer& cfg,
                  const constant::TunnelPtr& tunnel,
                  const adapter::inbound::Additions& additions, bool udp) {
         return socks::OpenWithUDP(OpenMixed, env, lc, cfg, tunnel, additions, udp);
       }});
  // The datagrams of the mixed port carry the SOCKS listener's default inbound name.
  types.AddServer("mixed-port", "mixed", [] {
    return socks::NewPortSlot(OpenMixed, "Start Mixed(http+socks) server error: %s",
                              "Mixed(http+socks) proxy listening at: %s",
                              &inbound::Ports::mixed_port);
  });
}

}  // namespace orvane::listener
