#include "listener/camouflage/camouflage.h"

#include "listener/jls/builder.h"
#include "listener/restls/builder.h"
#include "listener/inner/inner.h"
#include "listener/shadowtls/builder.h"
#include "log/log.h"
#include "common/runtime/runtime.h"

namespace orvane::listener::camouflage {

namespace inbound = adapter::inbound;

bool IsCamouflage(const std::string& word) {
  return word == "shadow-tls" || word == "res-tls" || word == "jls" || word == "reality";
}

Result<Layer> Build(const std::string& word, const constant::TunnelPtr& tunnel,
                    const config::ShadowTLSSettings& shadow_tls, const config::ResTLS& res_tls,
                    const config::JLSSettings& jls, clock::ClockPtr clock,
                    const config::RealitySettings& reality) {
  Layer l;
  if (word == "reality") {
    auto b = reality::Build(tunnel, reality, std::move(clock));
    if (!b) return Fail(b.error());
    l.reality = *b;
    return l;
  }
  if (word == "shadow-tls") {
    auto b = shadowtls::New(tunnel, shadow_tls, std::move(clock));
    if (!b) return Fail(b.error());
    l.shadow_tls = *b;
  } else if (word == "res-tls") {
    auto b = restls::New(tunnel, res_tls, std::move(clock));
    if (!b) return Fail(b.error());
    l.restls = *b;
  } else if (word == "jls") {
    auto b = jls::New(tunnel, jls, std::move(clock));
    if (!b) return Fail(b.error());
    l.jls = *b;
  }
  return l;
}

Result<Layer> BuildTLSMirror(const constant::TunnelPtr& tunnel, const config::TLSMirrorSettings& s,
                             clock::ClockPtr clock) {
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
  Layer l;
  l.tlsmirror = std::move(m);
  return l;
}

namespace {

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

// A fault inside a layer's handshake is logged with the layer's text (the fault and the stack) and
// the connection is dropped: it never reaches the inbound.
net::Task<net::ConnPtr> Reported(std::string_view format, net::ConnPtr conn,
                                 net::Task<net::ConnPtr> handshake) {
  std::exception_ptr fault;
  net::ConnPtr out;
  try {
    out = co_await std::move(handshake);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    log::Errorln(format, runtime::DescribeFault(fault), runtime::StackText());
    (void)conn->Close();
    co_return nullptr;
  }
  co_return out;
}

}  // namespace

net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, const Layer& layer,
                                  inbound::Additions& additions,
                                  std::chrono::milliseconds timeout) {
  if (layer.reality) co_return co_await reality::Handshake(std::move(conn), layer.reality, timeout);
  if (layer.tlsmirror) {
    auto mirrored = MirrorHandshake(conn, layer.tlsmirror);
    co_return co_await Reported("tlsmirror server panic: %s\n%s", conn, std::move(mirrored));
  }
  if (layer.jls) {
    conn = co_await jls::Handshake(std::move(conn), layer.jls, timeout);
    if (!conn) co_return nullptr;
    if (auto user = transport::jls::UserFromConn(conn)) additions.push_back(inbound::WithInUser(*user));
    co_return conn;
  }
  if (layer.restls) co_return co_await restls::Handshake(std::move(conn), layer.restls, timeout);
  if (!layer.shadow_tls) co_return conn;
  auto shadowed = shadowtls::Handshake(conn, layer.shadow_tls);
  conn = co_await Reported("shadowtls server panic: %s\n%s", conn, std::move(shadowed));
  if (!conn) co_return nullptr;
  if (auto user = transport::shadowtls::UserFromConn(conn)) {
    additions.push_back(inbound::WithInUser(*user));
  }
  co_return conn;
}

stream::Handler Wrap(stream::Handler next, Layer layer, std::chrono::milliseconds timeout) {
  if (layer.Empty()) return next;
  return [next = std::move(next), layer = std::move(layer), timeout](
             net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
             const inbound::Additions& additions) -> net::Task<void> {
    inbound::Additions adds = additions;
    auto c = co_await Handshake(std::move(conn), layer, adds, timeout);
    if (!c) co_return;
    co_await next(std::move(c), std::move(tunnel), std::move(store), adds);
  };
}

}  // namespace orvane::listener::camouflage
