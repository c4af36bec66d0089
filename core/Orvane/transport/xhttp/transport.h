// The HTTP transports that carry XHTTP requests, built from the ways to reach the server that the
// outbound supplies: a raw dial, a TLS wrapper and a QUIC dial. HTTP/2 runs with prior knowledge
// over the wrapped connection (nghttp2 framing, transport/h2); HTTP/1.1 is written and parsed
// here with Beast's parser, with chunked streaming bodies and a pool of idle connections; HTTP/3
// runs as request streams of one QUIC connection (transport/http3), dialled on first use and
// again once it has ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/quic/api/quic.h"
#include "transport/xhttp/message.h"

namespace orvane::transport::xhttp {

// A stream connection to the server.
using DialRawFunc = std::function<Task<Result<net::ConnPtr>>(const context::Context&)>;
// Wraps a raw connection in TLS (or a camouflage layer, or returns it unchanged); h2 says whether
// the connection will carry HTTP/2 (the ALPN to offer).
using WrapTLSFunc =
    std::function<Task<Result<net::ConnPtr>>(const context::Context&, net::ConnPtr, bool h2)>;

// A QUIC connection to the server whose handshake chose "h3", with the packet socket under it
// (closed with the connection; may be null when the connection owns its socket).
struct H3Dialed {
  quic::ConnectionPtr conn;
  net::PacketConnPtr pc;
};

// The QUIC settings an HTTP/3 transport dials with.
struct QUICSettings {
  // A PING after this much silence; zero: none.
  clock::Duration keep_alive{};
  clock::Duration idle_timeout = std::chrono::seconds(300);
  // Bidirectional streams the server may open: none (its control and QPACK streams are
  // unidirectional).
  uint64_t max_incoming_streams = 0;
};
// Dials the server over QUIC with the transport's settings; the address and TLS settings are the
// dial function's own.
using DialQUICFunc =
    std::function<Task<Result<H3Dialed>>(const context::Context&, const QUICSettings&)>;

// The text an "h3" transport without a QUIC dial fails with.
const Error& ErrNoQUICDial();

struct TransportOptions {
  clock::ClockPtr clock;
  // Idle HTTP/1.1 connections and HTTP/2 connections without streams are closed after this.
  clock::Duration idle_timeout = std::chrono::seconds(300);
  // How an "h3" transport reaches the server.
  DialQUICFunc dial_quic;
};

// The transport for the ALPN list: exactly {"h3"}: HTTP/3 over opt.dial_quic; exactly
// {"http/1.1"}: HTTP/1.1; anything else: HTTP/2. keep_alive: the HTTP/2 ping after silence
// (negative: none, zero: 45 seconds), for HTTP/3 the QUIC keep-alive (negative: none, zero: 10
// seconds).
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, std::vector<std::string> alpn,
                             clock::Duration keep_alive, TransportOptions opt);

// A transport whose every request fails with err: for a maker that knows a configuration cannot
// work (HTTP/3 without TLS, say) and reports it on every dial, as the outbound's checks do.
RoundTripperPtr ErrorTransport(Error err);

// Which kind NewTransport built ("h1", "h2", "h3").
std::string TransportKind(const RoundTripper& t);

// Offers only RoundTrip, so that closing it closes nothing.
class onlyRoundTripper final : public RoundTripper {
 public:
  explicit onlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  Task<Result<Response>> RoundTrip(Request req) override { return t_->RoundTrip(std::move(req)); }

 private:
  RoundTripperPtr t_;
};

}  // namespace orvane::transport::xhttp
