// The VLESS wire: the request header the client sends in front of its first data
//
//   version 0 (1) ‖ user UUID (16) ‖ addons length A (1) ‖ addons (A, protobuf) ‖ command (1) ‖
//   [port (2, big-endian) ‖ address type (1: IPv4, 2: domain, 3: IPv6) ‖ address]   (not for Mux)
//
// the response the server sends in front of its first data (version 0 ‖ addons length ‖ addons,
// which the client skips), and the datagram form of a UDP stream: a 2-byte big-endian length and
// the payload. Both directions are lazy: the request goes out with the first write, and the
// response is read by the first read. With the Vision flow in the addons the stream is wrapped
// by vision::Conn (vision/vision.h).
//
// The server side here (ReadRequest, ServerConn) is the same layout read the other way; the
// server inbound builds on it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/wrap/conns.h"
#include "transport/vless/vision/vision.h"

namespace orvane::transport::vless {

using net::Task;
using Uuid = std::array<uint8_t, 16>;

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

// The request addons (a protobuf message: 1 flow, string; 2 seed, bytes).
struct Addons {
  std::string flow;
  std::string seed;
  const std::string& GetFlow() const { return flow; }
  const std::string& GetSeed() const { return seed; }
  // Protobuf wire encoding (fields left out when empty).
  std::vector<uint8_t> Marshal() const;
  // Reads the wire encoding; unknown fields are skipped. Fails on a malformed message.
  static Result<Addons> Unmarshal(std::span<const uint8_t> b);
};

// The destination a request names.
struct DstAddr {
  bool udp = false;
  uint8_t addr_type = kAtypIPv4;
  std::vector<uint8_t> addr;  // as on the wire: 4 bytes, length byte and name, or 16 bytes
  uint16_t port = 0;
  bool mux = false;  // XUDP: the request carries no destination
};

// The destination of a host name (at most 255 bytes: the wire holds its length in one byte).
Result<DstAddr> DomainDst(std::string_view host, uint16_t port, bool udp);

// One per outbound: the user and the addons (none without a flow).
class Client {
 public:
  Client(const Uuid& uuid, std::shared_ptr<const Addons> addons)
      : uuid_(uuid), addons_(std::move(addons)) {}

  // The VLESS stream over c to dst; with the Vision flow wrapped by vision::Conn, which looks
  // for the TLS connection (or encryption carrier) at c.
  Result<net::ConnPtr> StreamConn(net::ConnPtr c, const DstAddr& dst) const;
  const Uuid& UUID() const { return uuid_; }
  const std::shared_ptr<const Addons>& GetAddons() const { return addons_; }

 private:
  Uuid uuid_;
  std::shared_ptr<const Addons> addons_;
};

// The client stream: the request in front of the first write, the response consumed by the first
// read. It keeps no bytes of its own, so a relay may wait for its bytes without a buffer
// (ReadWaiter, through the lower connection's wait), the response's included.
class Conn final : public net::ForwardingConn,
                   public net::wrap::HandshakeWaiter,
                   public net::ReadWaiter {
 public:
  Conn(net::ConnPtr c, const Uuid& id, std::shared_ptr<const Addons> addons, DstAddr dst);

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  Task<Status> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() const override { return !sent_; }
  // ReadWaiter: the lower connection's wait (at once when it cannot wait without a buffer).
  Task<void> WaitReadable() override;

  // The request header, for tests.
  std::vector<uint8_t> RequestHeader() const;

 private:
  Task<Status> SendRequest(std::span<const uint8_t> payload);
  Task<Status> RecvResponse();

  Uuid id_;
  std::shared_ptr<const Addons> addons_;
  DstAddr dst_;
  bool received_ = false;
  bool sent_ = false;
};

// The datagram form over a stream, as a stream: every Write sends one datagram (2-byte length and
// payload), every Read returns one (truncated to the caller's bytes, the rest skipped so that the
// stream stays aligned). Datagrams longer than 65535 bytes are refused.
class FramedConn final : public net::ForwardingConn {
 public:
  explicit FramedConn(net::ConnPtr c) : ForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
};

// The plain VLESS datagram connection: datagrams to the stream's one destination, every received
// datagram reported from remote.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::ConnPtr stream, net::NetAddrPtr remote)
      : framed_(std::make_shared<FramedConn>(std::move(stream))), remote_(std::move(remote)) {}

  net::Executor GetExecutor() const override { return framed_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Task<Result<net::Datagram>> WaitReadFrom() override;
  Status Close() override { return framed_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return framed_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return framed_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return framed_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<FramedConn> framed_;
  net::NetAddrPtr remote_;
};

// "unexpected response version"
const Error& ErrResponseVersion();

// ---- the server side

struct Request {
  Uuid uuid{};
  Addons addons;
  uint8_t command = kCommandTCP;
  DstAddr dst;
  // "host:port" of the destination (empty for Mux).
  std::string Destination() const;
};

// Reads one request header from c (exactly its bytes).
Task<Result<Request>> ReadRequest(net::Conn& c);

// The server stream: the response (0, 0) goes in front of the first write.
class ServerConn final : public net::ForwardingConn {
 public:
  explicit ServerConn(net::ConnPtr c) : ForwardingConn(std::move(c), net::BufferPath::kForward) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_; }

 private:
  bool sent_ = false;
};

// The server's stream for an accepted request read from c: the response goes in front of the
// first write; with the Vision flow in the request's addons the stream is wrapped by vision::Conn
// with carrier as the TLS connection (or encryption carrier) beneath.
Result<net::ConnPtr> NewServerStream(net::ConnPtr c, net::ConnPtr carrier, const Request& r);

}  // namespace orvane::transport::vless
