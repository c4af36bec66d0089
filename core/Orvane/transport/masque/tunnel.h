// The client side of a MASQUE service: an IP tunnel opened with a CONNECT-IP request over
// HTTP/3 (IP packets in HTTP datagrams with context ID 0) or over HTTP/2 (IP packets in DATAGRAM
// capsules of the request and response bodies), and the layer-4 mode in which every TCP
// connection is one HTTP/3 CONNECT on a shared QUIC connection.
//
// The HTTP/3 tunnel and its IpConn run on the QUIC connection's executor: call ConnectTunnel and
// the IpConn's operations there. The HTTP/2 tunnel's operations may be called from any executor.
// One task may read packets while another writes them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/h2/session.h"
#include "transport/http3/conn.h"
#include "transport/masque/packet.h"

namespace orvane::transport::masque {

using net::Task;

// The text both tunnels give when the server refused the client's certificate.
inline constexpr std::string_view kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

// The extra SETTINGS parameter the service expects of an HTTP/3 tunnel client.
inline constexpr uint64_t kSettingServiceTunnel = 0x276;

// The packet interface of a tunnel. ReadPacket and WritePacket fail with net::ErrClosed() once the
// tunnel has ended; WritePacket drops (without an error) a packet that cannot be proxied and may
// return an ICMP packet for the caller's IP stack (empty: none).
class IpConn {
 public:
  virtual ~IpConn() = default;
  virtual Status Close() = 0;
  virtual Task<Result<Bytes>> ReadPacket() = 0;
  virtual Task<Result<Bytes>> WritePacket(std::span<const uint8_t> packet) = 0;
  // What the server sent in ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT capsules, as last received.
  virtual std::vector<AssignedAddress> AssignedAddresses() const { return {}; }
  virtual std::vector<IpRange> Routes() const { return {}; }
};
using IpConnPtr = std::shared_ptr<IpConn>;

// Whether err ends a tunnel's packet loop (the closed-connection or the closed-pipe error).
bool IsTunnelClosed(const Error& err);

// The HTTP/3 tunnel's connection over the CONNECT-IP request stream.
class H3IpConn final : public IpConn, public std::enable_shared_from_this<H3IpConn> {
 public:
  explicit H3IpConn(http3::RequestStreamPtr stream);
  ~H3IpConn() override;
  // Starts reading the stream's capsules (the tunnel ends with the stream).
  void Start();
  Status Close() override;
  Task<Result<Bytes>> ReadPacket() override;
  Task<Result<Bytes>> WritePacket(std::span<const uint8_t> packet) override;
  std::vector<AssignedAddress> AssignedAddresses() const override;
  std::vector<IpRange> Routes() const override;
  Task<Status> AdvertiseRoute(const std::vector<IpRange>& ranges);
  const http3::RequestStreamPtr& Stream() const { return stream_; }

 private:
  Task<void> ReadCapsules();
  http3::RequestStreamPtr stream_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::vector<AssignedAddress> assigned_;
  std::vector<IpRange> routes_;
};

struct DialExResult {
  std::shared_ptr<H3IpConn> conn;  // set for a 2xx answer
  http3::Response response;
};
// Opens the CONNECT-IP request on an HTTP/3 client connection (see the errors in the .cpp). A
// non-2xx answer fails with "connect-ip: server responded with %d".
Task<Result<DialExResult>> DialEx(const context::Context& ctx, const http3::ConnectionPtr& conn,
                                  const std::string& uri_template, std::string_view protocol,
                                  const http3::Fields& headers, bool ignore_extended_connect);

struct H3Tunnel {
  http3::ConnectionPtr transport;
  std::shared_ptr<H3IpConn> conn;
};
// Opens the HTTP/3 tunnel on a QUIC connection the caller dialled: an HTTP/3 client with
// datagrams and the service's setting, the CONNECT-IP request, the two full routes advertised,
// and a 200 answer required. On failure the HTTP/3 connection is closed (the QUIC connection
// stays the caller's).
Task<Result<H3Tunnel>> ConnectTunnel(const context::Context& ctx, quic::ConnectionPtr conn,
                                     const std::string& uri);

// Whether a QUIC connection's end is the server's refusal of the client certificate
// (CRYPTO_ERROR 0x131, the TLS alert access_denied, sent by the peer).
bool IsAccessDenied(const std::optional<quic::CloseReason>& reason);

// A response status as the dial errors show it: the code and its standard reason phrase ("407
// Proxy Authentication Required"), the code alone for one without a phrase.
std::string StatusText(int status);

// The HTTP/2 tunnel's capsule stream over one CONNECT stream.
class H2DatagramStream {
 public:
  explicit H2DatagramStream(h2::StreamPtr stream) : stream_(std::move(stream)) {}
  // "connect-ip: failed to send datagram capsule: %w" on failure.
  Task<Status> SendDatagram(std::span<const uint8_t> value);
  // The next DATAGRAM capsule's value; other capsules are skipped (address assignments and
  // route advertisements are kept for the IpConn).
  Task<Result<Bytes>> ReceiveDatagram();
  Status Close();
  std::function<void(uint64_t type, std::span<const uint8_t> value)> on_capsule;

 private:
  h2::StreamPtr stream_;
  async::Mutex read_mu_, write_mu_;
  http3::CapsuleParser parser_{kMaxCapsuleValue};
};

class H2IpConn final : public IpConn {
 public:
  explicit H2IpConn(h2::StreamPtr stream);
  Status Close() override;
  Task<Result<Bytes>> ReadPacket() override;
  Task<Result<Bytes>> WritePacket(std::span<const uint8_t> packet) override;
  std::vector<AssignedAddress> AssignedAddresses() const override;
  std::vector<IpRange> Routes() const override;

 private:
  H2DatagramStream str_;
  mutable std::mutex mu_;
  Error close_err_;
  std::vector<AssignedAddress> assigned_;
  std::vector<IpRange> routes_;
};

// What the HTTP/2 mode dials: a TLS connection with ALPN "h2" to the server.
using H2DialFn = std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx)>;
struct H2Transport {
  H2DialFn dial;
  h2::SessionOptions session;  // its ping keeps an idle tunnel's connection checked
};
struct H2Tunnel {
  h2::ClientSessionPtr session;  // closed by the caller when the tunnel ends
  std::shared_ptr<H2IpConn> conn;
};
Task<Result<H2Tunnel>> ConnectTunnelH2(const context::Context& ctx, const H2Transport& transport,
                                       const std::string& uri);

// The layer-4 client: one shared QUIC connection, one CONNECT stream per TCP connection.
struct L4Dialed {
  net::PacketConnPtr pc;
  quic::ConnectionPtr conn;  // owns pc: closing it closes the socket
};
using DialQuicFn = std::function<Task<Result<L4Dialed>>(const context::Context& ctx)>;

class L4Client : public std::enable_shared_from_this<L4Client> {
 public:
  L4Client(DialQuicFn dial, context::Context run_ctx) : dial_(std::move(dial)), run_ctx_(std::move(run_ctx)) {}
  // A stream connection to address ("host:port"); "CONNECT rejected with status %d" when the
  // server refuses.
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& address);
  // Drops the shared connection (the next dial makes a new one).
  Status Close() { return CloseConn(nullptr); }
  // Drops c when it is the current one, and closes c ("client closed").
  Status CloseConn(http3::ConnectionPtr c);
  // The shared connection now (tests).
  http3::ConnectionPtr Current();
  int Dials() const { return dials_.load(); }

 private:
  Task<Result<http3::ConnectionPtr>> DialConn(const context::Context& ctx);
  Task<Result<net::ConnPtr>> OpenOn(const context::Context& ctx, http3::ConnectionPtr cc,
                                    std::string address);
  DialQuicFn dial_;
  context::Context run_ctx_;
  async::Mutex run_lock_;
  std::mutex mu_;  // guards client_conn_ for readers outside run_lock_
  http3::ConnectionPtr client_conn_;
  std::atomic<int> dials_{0};
};
using L4ClientPtr = std::shared_ptr<L4Client>;

}  // namespace orvane::transport::masque
