/*
 * Dials and closes the QUIC connections of DNS upstreams and judges their errors. DialQuicUpstream
 * finds the peer address, opens a packet socket through the dialer, prepares TLS and runs the
 * handshake, and it hands connection, socket and clock over together in a QuicUpstreamConn. From
 * then on Close is what ends both, in that order. IsQUICRetryError reads the close reason that the
 * connection recorded.
 */
#include "dns/quic_upstream.h"

#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/connection.h"

namespace orvane::dns {

namespace quic = transport::quic;

Status QuicUpstreamConn::Close(uint64_t code) {
  Status s = conn ? conn->CloseWithError(code, "") : Status{};
  if (!pc) return s;
  // Without a connection there is no close frame to wait for, and without a clock no way to wait,
  // so the socket closes at once. Otherwise the task below holds its own copies of socket and
  // clock and does not depend on this object.
  if (!conn || !clock) {
    (void)pc->Close();
    return s;
  }
  // The close frame goes out from the connection's executor; the socket must outlive it.
  runtime::Spawn(
      conn->GetExecutor(),
      [sock = pc, c = clock]() -> net::Task<void> {
        (void)co_await c->SleepUntil(c->Now() + kCloseGrace);
        (void)sock->Close();
      },
      "quic upstream close");
  return s;
}

quic::endpoint::ClientOptions QuicUpstreamOptions(
    const QuicDialParams& p, std::shared_ptr<const component::tls::client::Config> tls) {
  quic::endpoint::ClientOptions o;
  o.clock = p.clock;
  // Early data needs a ticket from an earlier connection, so the flag has no effect without a
  // session cache.
  o.early_data = p.early_data && p.sessions != nullptr;
  o.tls = std::move(tls);
  o.params.initial_max_data = 1 << 20;
  o.params.initial_max_stream_data_bidi_local = 256 << 10;
  o.params.initial_max_stream_data_bidi_remote = 256 << 10;
  o.params.initial_max_stream_data_uni = 64 << 10;
  o.params.initial_max_streams_bidi = 100;
  o.params.initial_max_streams_uni = 16;
  o.params.max_idle_timeout_ms = 30000;
  o.keep_alive = std::chrono::seconds(20);
  return o;
}

// The parameters are references that the coroutine uses after it has suspended, so the caller must
// keep context, dialer and p alive until the task ends.
net::Task<Result<QuicUpstreamConnPtr>> DialQuicUpstream(const context::Context& ctx,
                                                        net::Dialer& dialer,
                                                        const QuicDialParams& p) {
  const std::string udp = "udp";
  std::optional<netip::AddrPort> ap;
  if (auto ip = netip::ParseAddr(p.host)) {
    ap = netip::AddrPort(*ip, p.port);  // nothing to resolve
  } else {
    // The dialer resolves the name in its own way, and only the remote address of this connection
    // is of interest. If it reports none, the dial fails before a packet socket is opened.
    auto probe =
        co_await dialer.DialContext(ctx, udp, netip::Destination::FromHost(p.host, p.port));
    if (!probe) co_return Fail(probe.error());
    auto remote = (*probe)->RemoteAddr();
    (void)(*probe)->Close();
    if (remote) ap = remote->GetAddrPort();
    if (!ap) co_return Fail(Errorf("no UDP address for %s", p.host));
  }
  auto pc = co_await dialer.ListenPacket(ctx, udp, "", *ap);
  if (!pc) co_return Fail(pc.error());

  component::ca::Option opt;
  opt.TLSConfig = std::make_shared<component::ca::ClientConfig>();
  opt.TLSConfig->server_name = p.host;
  opt.TLSConfig->insecure_skip_verify = p.skip_cert_verify;
  opt.TLSConfig->next_protos = {p.alpn};
  opt.TLSConfig->clock = p.clock;  // certificates are checked at the engine's corrected time
  opt.NameCertVerify = p.name_cert_verify;
  opt.trust = p.trust;
  auto tls = component::ca::GetTLSConfig(opt);
  // From the moment the socket is open, each failing path has to close it, since no
  // QuicUpstreamConn owns it yet.
  if (!tls) {
    (void)(*pc)->Close();
    co_return Fail(tls.error());
  }
  auto cfg = std::make_shared<component::tls::client::Config>();
  cfg->tls = *tls;
  cfg->sessions = p.sessions;

  auto o = QuicUpstreamOptions(p, cfg);
  auto conn = co_await context::Run<quic::ConnectionPtr>(
      ctx, quic::endpoint::Dial(*pc, netip::UDPAddrFrom(*ap), std::move(o)));
  if (!conn) {
    (void)(*pc)->Close();
    co_return Fail(conn.error());
  }
  auto out = std::make_shared<QuicUpstreamConn>();
  out->conn = *conn;
  out->pc = *pc;
  out->clock = p.clock;
  co_return out;
}

bool IsQUICRetryError(const Error& err, const quic::Connection* conn) {
  if (!err) return false;
  const bool app = Is(err, quic::ErrApplicationClosed());
  const bool lost = Is(err, quic::ErrConnectionLost());
  if (!app && !lost) return false;
  auto reason = conn ? conn->Closed() : std::nullopt;
  // An application close without a recorded reason is not retried, whereas a lost connection is.
  // With a reason, only code 0 counts: a close with code 2 gives false.
  if (!reason) return lost;  // ended without a close frame: idle time-out or stateless reset
  return reason->code == 0;
}

}  // namespace orvane::dns
