// What the DNS over QUIC and the DNS over HTTP/3 clients share: one QUIC connection to an
// upstream reached through the upstream's dialer (so an outbound or the rules may carry it), and
// the classification of QUIC errors after which a new connection is worth a try.
#pragma once

#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/dialer.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "transport/quic/api/quic.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::dns {

// A QUIC connection and the packet socket it owns.
struct QuicUpstreamConn {
  transport::quic::ConnectionPtr conn;
  net::PacketConnPtr pc;
  clock::ClockPtr clock;
  // Closes the connection with an application code (empty reason), then, once the connection had
  // time to send its CONNECTION_CLOSE (kCloseGrace), the socket. May be called from any thread.
  Status Close(uint64_t code);
  static constexpr std::chrono::milliseconds kCloseGrace{100};
};
using QuicUpstreamConnPtr = std::shared_ptr<QuicUpstreamConn>;

struct QuicDialParams {
  std::string host;  // a name or an IP literal; also the TLS server name
  uint16_t port = 0;
  std::string alpn;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  component::ca::TrustStorePtr trust;
  clock::ClockPtr clock;
  // Tickets of earlier connections; with early_data the dial returns once 0-RTT may be sent.
  std::shared_ptr<component::tls::client::SessionCache> sessions;
  bool early_data = false;
};

// The QUIC settings of an upstream connection over tls: windows, limits, the 30 s idle timeout,
// and a keep-alive PING after 20 s without a packet, so that a connection kept between queries
// stays up.
transport::quic::endpoint::ClientOptions QuicUpstreamOptions(
    const QuicDialParams& p, std::shared_ptr<const component::tls::client::Config> tls);

// Resolves the upstream with a "udp" dial through dialer (closed again at once), opens the
// packet socket towards the address found and dials QUIC over it, bounded by ctx. Errors come
// back unwrapped; a failed dial closes its socket.
net::Task<Result<QuicUpstreamConnPtr>> DialQuicUpstream(const context::Context& ctx,
                                                        net::Dialer& dialer,
                                                        const QuicDialParams& p);

// isQUICRetryError: the connection ended with application code 0, silently (idle time-out,
// stateless reset) or with the transport's NO_ERROR.
bool IsQUICRetryError(const Error& err, const transport::quic::Connection* conn);

}  // namespace orvane::dns
