// "reality": the REALITY layer.
#include "listener/camouflage/camouflage.h"
#include "listener/reality/builder.h"

namespace orvane::listener::camouflage {

Result<Layer> RealityLayer(const Records& r, const constant::TunnelPtr& tunnel,
                           clock::ClockPtr clock) {
  if (!r.reality) return Fail("reality is not supported by this build");
  auto b = reality::Build(tunnel, *r.reality, std::move(clock));
  if (!b) return Fail(b.error());
  return Layer{.handshake = [b = *b](net::ConnPtr conn, adapter::inbound::Additions&,
                                     std::chrono::milliseconds timeout) {
    return reality::Handshake(std::move(conn), b, timeout);
  }};
}

}  // namespace orvane::listener::camouflage
