// The Hysteria (version 1) client: one QUIC connection at a time, greeted and authenticated on
// its first stream (the control stream, kept open for the connection's life), one further stream
// per proxied TCP connection and one per UDP session, whose messages travel in QUIC datagrams.
// The first request after the connection died connects anew; Close is final.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "transport/hysteria/core/obfs.h"
#include "transport/hysteria/core/protocol.h"
#include "transport/quic/api/quic.h"

namespace orvane::transport::hysteria {

// "closed": a request after Close, or a read of a UDP session that ended.
const Error& ErrClosed();

// The packet layer under the QUIC connection.
struct TransportConfig {
  std::string protocol;      // "udp" (or empty), "wechat-video" or "faketcp"
  std::string server_ports;  // port-hopping list; empty: no hopping
  ObfuscatorPtr obfs;        // null: none
  std::chrono::nanoseconds hop_interval{0};
  clock::ClockPtr clock;     // the hop timer's
};

// Opens one local UDP socket for talking to the server.
using SocketOpener = std::function<Task<Result<net::PacketConnPtr>>()>;

// The packet connection the QUIC connection to raddr runs over: a plain socket (XPlus-obfuscated
// when obfs is set), a hopping one over the port list, or a wechat-video one. Fails with
// "unsupported protocol: %s", "faketcp is not supported on this platform", "invalid port",
// "invalid port range" or the opener's error.
Task<Result<net::PacketConnPtr>> QuicPacketConn(const TransportConfig& cfg,
                                                const netip::AddrPort& raddr, SocketOpener open);

struct Dialed {
  quic::ConnectionPtr conn;
  net::PacketConnPtr pc;  // closed with the connection; may be null
};

using CongestionFactory = std::function<quic::congestion::CongestionControlPtr(uint64_t bps)>;

struct ClientConfig {
  // One QUIC connection to the server over the packet layer (TLS is the dialer's).
  std::function<Task<Result<Dialed>>(const context::Context&)> dial;
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string auth;
  // Called with the server hello's RecvBPS; null keeps the connection's controller.
  CongestionFactory congestion;
  bool fast_open = false;
  // Times the socket's close after the connection's (null: closed at once, which may lose the
  // CONNECTION_CLOSE).
  clock::ClockPtr clock;
  // How long the control stream may take to open.
  std::chrono::nanoseconds control_stream_timeout = std::chrono::seconds(10);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  ~Client();

  // Dials return when ctx ends even while the connection they wait for is still being made (a
  // result that comes later is closed).
  // A stream to host:port through the server. Without fast open a refusal fails the dial with
  // "connection rejected: %s"; with it the dial returns at once and the refusal shows at the
  // first read.
  Task<Result<net::ConnPtr>> DialTCP(const context::Context& ctx, const std::string& host,
                                     uint16_t port);
  // A UDP session; ReadFrom reports the sender as a host-and-port address and fails with
  // "closed" once the session ended (its stream closed by the server, or the connection lost).
  Task<Result<net::PacketConnPtr>> DialUDP(const context::Context& ctx);
  // Closes the connection (application code 0) and refuses every later request with "closed".
  Status Close();

  // The hello the server answered last (for tests and diagnostics).
  std::optional<ServerHello> LastHello() const;
  // How many connections were made.
  uint64_t Connects() const;

  struct Session;
  struct State;
  using StatePtr = std::shared_ptr<State>;

 private:
  static Task<Result<net::ConnPtr>> DoDialTCP(std::shared_ptr<Client> self, context::Context ctx,
                                              std::string host, uint16_t port);
  static Task<Result<net::PacketConnPtr>> DoDialUDP(std::shared_ptr<Client> self,
                                                    context::Context ctx);
  Task<Result<net::ConnPtr>> DialTCPHere(const context::Context& ctx, const std::string& host,
                                         uint16_t port);
  Task<Result<net::PacketConnPtr>> DialUDPHere(const context::Context& ctx);
  Task<Result<StatePtr>> Connect(const context::Context& ctx);
  Task<Result<std::pair<StatePtr, quic::StreamPtr>>> OpenStream(const context::Context& ctx);
  static Task<void> ReceiveLoop(StatePtr st);

  ClientConfig cfg_;
  async::Mutex reconnect_;
  mutable std::mutex mu_;
  StatePtr state_;  // guarded by mu_
  bool closed_ = false;
  std::optional<ServerHello> last_hello_;
  uint64_t connects_ = 0;
};

}  // namespace orvane::transport::hysteria
