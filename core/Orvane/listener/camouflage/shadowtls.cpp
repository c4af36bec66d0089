// "shadow-tls": the ShadowTLS layer; the user its password names becomes the inbound user.
#include "listener/camouflage/camouflage.h"
#include "listener/shadowtls/builder.h"

namespace orvane::listener::camouflage {

namespace {

net::Task<net::ConnPtr> ShadowTLSHandshake(net::ConnPtr conn,
                                           transport::shadowtls::ServerConfigPtr cfg,
                                           adapter::inbound::Additions& additions) {
  auto shadowed = shadowtls::Handshake(conn, std::move(cfg));
  conn = co_await Reported("shadowtls server panic: %s\n%s", conn, std::move(shadowed));
  if (!conn) co_return nullptr;
  if (auto user = transport::shadowtls::UserFromConn(conn)) {
    additions.push_back(adapter::inbound::WithInUser(*user));
  }
  co_return conn;
}

}  // namespace

Result<Layer> ShadowTLSLayer(const Records& r, const constant::TunnelPtr& tunnel,
                             clock::ClockPtr clock) {
  if (!r.shadow_tls) return Fail("shadow-tls is not supported by this build");
  auto cfg = shadowtls::New(tunnel, *r.shadow_tls, std::move(clock));
  if (!cfg) return Fail(cfg.error());
  return Layer{.handshake = [cfg = *cfg](net::ConnPtr conn, adapter::inbound::Additions& additions,
                                         std::chrono::milliseconds) {
    return ShadowTLSHandshake(std::move(conn), cfg, additions);
  }};
}

}  // namespace orvane::listener::camouflage
