// "res-tls": the restls layer.
#include "listener/camouflage/camouflage.h"
#include "listener/restls/builder.h"

namespace orvane::listener::camouflage {

Result<Layer> ResTLSLayer(const Records& r, const constant::TunnelPtr& tunnel,
                          clock::ClockPtr clock) {
  if (!r.res_tls) return Fail("res-tls is not supported by this build");
  auto cfg = restls::New(tunnel, *r.res_tls, std::move(clock));
  if (!cfg) return Fail(cfg.error());
  return Layer{.handshake = [cfg = *cfg](net::ConnPtr conn, adapter::inbound::Additions&,
                                         std::chrono::milliseconds timeout) {
    return restls::Handshake(std::move(conn), cfg, timeout);
  }};
}

}  // namespace orvane::listener::camouflage
