// The client side of the gost relay protocol: a dialer that reaches TCP targets and UDP peers
// through a relay server, optionally over TLS (a layer the caller gives) and optionally inside a
// one-stream smux session.
//
// Request (client to server; numbers big-endian):
//   version u8 (1) | command u8 (0x01 connect, 0x81 connect with the UDP flag) |
//   features length u16 | features
// Feature: type u8 | data length u16 | data, in this order:
//   1 user auth (user name or password set): name length u8 | name | password length u8 | password
//   2 address (not in forward mode): type u8 (1 IPv4, 3 name, 4 IPv6) | address | port u16
//   4 network (always): u16, 0 TCP or 1 UDP
// The head goes out in one write, then each feature in its own.
// Response: version u8 (1) | status u8 (0 success) | features length u16 | features (skipped).
// After success a TCP stream carries the target's bytes; a UDP association carries datagrams,
// each as length u16 | bytes, both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/dialer.h"
#include "common/net/wrap/relay.h"
#include "transport/mux/session.h"

namespace orvane::transport::gost {

using net::Task;

struct RelayOption {
  std::string server;
  int64_t port = 0;
  bool forward = false;
  bool tls = false;
  bool mux = false;
  std::string sni;
  std::string username;
  std::string password;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::string client_fingerprint;
};

// Puts TLS on the connection to the relay server for the given server name (the caller builds it
// from the certificate options); on failure the caller closes the connection.
using TLSLayer = std::function<Task<Result<net::ConnPtr>>(
    const context::Context& ctx, net::ConnPtr conn, const std::string& server_name)>;

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdConnectUDP = 0x81;
inline constexpr uint8_t kFeatureUserAuth = 1;
inline constexpr uint8_t kFeatureAddr = 2;
inline constexpr uint8_t kFeatureNetwork = 4;
inline constexpr uint16_t kNetworkTCP = 0;
inline constexpr uint16_t kNetworkUDP = 1;

// The text of a response status: "bad request" ... "internal server error", else "unknown".
std::string_view RelayStatusText(uint8_t status);

// One feature: type, data length, data. Data over 65535 bytes fails.
Result<std::vector<uint8_t>> EncodeRelayFeature(uint8_t type, std::span<const uint8_t> data);
// The data of the user-auth feature (each text at most 255 bytes).
Result<std::vector<uint8_t>> EncodeRelayUserAuth(std::string_view user, std::string_view pass);
// The data of the address feature for "host:port".
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view hostport);
// The whole request as its writes: the head, then each feature.
Result<std::vector<std::vector<uint8_t>>> RelayRequest(uint8_t command, std::string_view target,
                                                       uint16_t network, std::string_view user,
                                                       std::string_view pass);
// Writes the request, each part in its own write.
Task<Status> WriteRelayRequest(net::Conn& c, uint8_t command, std::string_view target,
                               uint16_t network, std::string_view user, std::string_view pass);
// Reads the response; a status other than 0 fails with its text.
Task<Status> ReadRelayConnectResponse(net::Conn& c);

// The smux session settings of the relay and of the websocket plugin: version 1, no keep-alive,
// frames of at most 32768 bytes, a 4 MiB session buffer and 64 KiB per stream; deadlines on clock.
mux::SessionConfig RelayMuxConfig(clock::ClockPtr clock);

// A stream of a one-stream session; closing it closes the session too.
class MuxConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  MuxConn(net::ConnPtr stream, mux::SessionPtr session)
      : net::ForwardingConn(std::move(stream)), session_(std::move(session)) {}
  ~MuxConn() override;
  Task<Status> CloseWrite() override;
  // Closes the stream, then the session: the stream's error when there is one, else the
  // session's.
  Status Close() override;
  const mux::SessionPtr& Session() const { return session_; }

 private:
  mux::SessionPtr session_;
};

// Starts a client session over c with RelayMuxConfig and opens its one stream. On failure c (or
// the session) is closed.
Task<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr c, clock::ClockPtr clock);

// The datagrams of one UDP association, bound to one peer.
class RelayPacketConn final : public net::PacketConn {
 public:
  RelayPacketConn(net::ConnPtr conn, netip::AddrPort raddr)
      : conn_(std::move(conn)), raddr_(raddr) {}
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override { return conn_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::ConnPtr conn_;
  netip::AddrPort raddr_;
  async::Mutex wmu_;
};

class RelayDialer final : public net::Dialer {
 public:
  RelayDialer(net::DialerPtr base, RelayOption option, TLSLayer tls)
      : base_(std::move(base)), option_(std::move(option)), tls_(std::move(tls)) {}

  // network "tcp", "tcp4" or "tcp6".
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override;
  // network beginning with "udp"; raddr is the peer (address is not used).
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override;

  // SNI, else the server, else the host of address (or all of it when it does not split).
  std::string ServerName(std::string_view address) const;
  const RelayOption& Option() const { return option_; }

 private:
  Task<Result<net::ConnPtr>> DialRelayServer(const context::Context& ctx,
                                             std::string_view target);
  net::DialerPtr base_;
  RelayOption option_;
  TLSLayer tls_;
};

std::shared_ptr<RelayDialer> NewRelayDialer(net::DialerPtr base, RelayOption option,
                                            TLSLayer tls = nullptr);

}  // namespace orvane::transport::gost
