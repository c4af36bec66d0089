#include "listener/http/inbound.h"

#include "listener/http/http.h"

namespace orvane::listener {

void RegisterHttp(inbound::InboundTypes& types) {
  using namespace http;
  inbound::AddAuthListener(
      types, "http", inbound::HTTPOption{},
      {.title = "HTTP",
       .open = [](const Env& env, const adapter::inbound::ListenConfig& lc, const AuthServer& cfg,
                  const constant::TunnelPtr& tunnel, const Additions& additions,
                  bool) -> Result<inbound::AuthOpened> {
         auto l = http::New(env, lc, cfg, tunnel, additions);
         if (!l) return Fail(l.error());
         return inbound::AuthOpened{.stream = *l};
       }});
  types.AddServer("port", "http", [] {
    return inbound::NewPortSlot({
        .open = [](const inbound::SlotContext& ctx, const std::string& addr,
                   const constant::TunnelPtr& tunnel) -> Result<inbound::PortServer> {
          AuthServer cfg{.enable = true, .listen = addr};
          auto l = http::New(ctx.env, ctx.lc, cfg, tunnel);
          if (!l) return Fail(l.error());
          return inbound::PortServer{.raw_address = (*l)->RawAddress(),
                                     .address = (*l)->Address(),
                                     .socket = (*l)->NativeHandle(),
                                     .close = [l = *l] { (void)l->Close(); }};
        },
        .start_error = "Start HTTP server error: %s",
        .listening = "HTTP proxy listening at: %s",
        .report = &inbound::Ports::port,
    });
  });
}

}  // namespace orvane::listener
