// "tlsmirror": every accepted connection is mirrored to dest (reached through the tunnel, by proxy
// when named) until the client's first hidden record opens.
#include "listener/camouflage/camouflage.h"
#include "listener/inner/inner.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace orvane::listener::camouflage {

namespace {

struct TLSMirror {
  transport::tlsmirror::Config config;
  std::string dest;
  std::string proxy;
  constant::TunnelPtr tunnel;
  clock::ClockPtr clock;
};
using TLSMirrorPtr = std::shared_ptr<const TLSMirror>;

// The session is mirrored to the real server until the client's first hidden record; a client
// without the key stays with the real server until either side closes.
net::Task<net::ConnPtr> MirrorHandshake(net::ConnPtr conn, TLSMirrorPtr m) {
  auto dest = inner::HandleTcp(conn->GetExecutor(), m->tunnel, m->dest, m->proxy, m->clock);
  if (!dest) {
    (void)conn->Close();
    co_return nullptr;
  }
  const context::Context ctx = context::WithClock(context::Background(), m->clock);
  auto hidden = co_await transport::tlsmirror::ServeConnReady(ctx, conn, *dest, m->config);
  if (!hidden) {
    (void)(*dest)->Close();
    (void)conn->Close();
    co_return nullptr;
  }
  co_return *hidden;
}

}  // namespace

Result<Layer> TLSMirrorLayer(const Records& r, const constant::TunnelPtr& tunnel,
                             clock::ClockPtr clock) {
  if (!r.tlsmirror) return Fail("tlsmirror is not supported by this build");
  const config::TLSMirrorSettings& s = *r.tlsmirror;
  auto m = std::make_shared<TLSMirror>();
  m->config.primary_key = s.primary_key;
  m->config.explicit_nonce_cipher_suites = s.explicit_nonce_cipher_suites;
  m->config.defer_instance_derived_write = {
      .base_nanoseconds = s.defer_instance_derived_write_time.base_nanoseconds,
      .uniform_random_multiplier_nanoseconds =
          s.defer_instance_derived_write_time.uniform_random_multiplier_nanoseconds};
  m->config.transport_layer_padding = s.transport_layer_padding;
  m->config.sequence_watermarking_enabled = s.sequence_watermarking_enabled;
  if (s.connection_enrolment) {
    m->config.connection_enrolment = transport::tlsmirror::ConnectionEnrolment{
        .primary_ingress_outbound = s.connection_enrolment->primary_ingress_outbound,
        .primary_egress_outbound = s.connection_enrolment->primary_egress_outbound};
  }
  m->dest = s.dest;
  m->proxy = s.proxy;
  m->tunnel = tunnel;
  m->clock = std::move(clock);
  TLSMirrorPtr mirror = std::move(m);
  return Layer{.handshake = [mirror](net::ConnPtr conn, adapter::inbound::Additions&,
                                     std::chrono::milliseconds) {
    auto mirrored = MirrorHandshake(conn, mirror);
    return Reported("tlsmirror server panic: %s\n%s", conn, std::move(mirrored));
  }};
}

}  // namespace orvane::listener::camouflage
