// What both TUIC versions share: the UDP relay mode, the dial function the pool is given, the
// client and server-handler interfaces the pool and server hold, the wrapper that makes a QUIC
// stream a connection, the address form of the commands, the shared errors and close codes, and
// the byte helpers the command readers and writers use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/async/async.h"
#include "common/bytes/endian.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "transport/quic/api/quic.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::tuic {

using Bytes = std::vector<uint8_t>;
using net::Task;

enum class UdpRelayMode : uint8_t {
  kQuic = 0,    // one unidirectional stream per packet
  kNative = 1,  // one QUIC datagram per packet or fragment
};

// An established QUIC connection and the socket under it (closed once the connection has ended;
// may be null when the connection owns no socket of its own).
struct Dialed {
  quic::ConnectionPtr conn;
  net::PacketConnPtr socket;
};
using DialFunc = std::function<Task<Result<Dialed>>(const context::Context&)>;

// One TUIC client (one QUIC connection at a time) as the pool holds it.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  virtual Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx,
                                                 const constant::Metadata& m) = 0;
  virtual clock::TimePoint LastVisited() const = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                        const constant::Metadata& m) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(clock::TimePoint t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The inbound's callbacks: an authenticated TCP relay (the stream, its SOCKS target) and an
// authenticated, reassembled UDP packet (its SOCKS target, the packet with its way back).
using HandleTcpFn =
    std::function<Status(net::ConnPtr, netip::SocksAddr, adapter::inbound::Additions)>;
using HandleUdpFn =
    std::function<Status(netip::SocksAddr, constant::UDPPacketPtr, adapter::inbound::Additions)>;

// One protocol version's side of one accepted QUIC connection.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // One whole received datagram (first byte: the version).
  virtual Task<Status> HandleMessage(Bytes datagram) = 0;
  // One accepted bidirectional stream whose first byte (the version) is still unread.
  virtual Task<Status> HandleStream(std::shared_ptr<net::wrap::BufferedConn> conn) = 0;
  // The authentication deadline passed without success on any version: close the connection.
  virtual void HandleTimeout() = 0;
  // The authentication deadline passed while the other version authenticated: relays of this
  // version end (they would otherwise wait for ever) and the connection stays.
  virtual void Refuse() = 0;
  // One accepted unidirectional stream, read to its end (first byte: the version).
  virtual Task<Status> HandleUniStream(Bytes data) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// Received Packet commands waiting for an association's reader; a full queue drops.
using PacketQueue = async::Channel<Bytes>;
inline constexpr size_t kPacketQueueSize = 256;

// "tuic: client closed" and "tuic: too many open streams".
const Error& ErrClientClosed();
const Error& ErrTooManyOpenStreams();

inline constexpr quic::ApplicationErrorCode kErrorCodeForceClose = 0xFFFFFFF0;
inline constexpr quic::ApplicationErrorCode kErrorCodeAuthenticationFailed = 0xFFFFFFF1;
inline constexpr quic::ApplicationErrorCode kErrorCodeAuthenticationTimeout = 0xFFFFFFF2;

// The TLS keying-material exporter of conn's handshake (RFC 8446 section 7.5); its failure is
// wrapped as "tuic: export keying material: ...".
Result<Bytes> ExportKeyingMaterial(const quic::Connection& conn, std::span<const uint8_t> label,
                                   std::span<const uint8_t> context, size_t length);

// A QUIC connection that forwards everything to another one; wrappers override what they add.
class ForwardingConnection : public quic::Connection {
 public:
  explicit ForwardingConnection(quic::ConnectionPtr next) : next_(std::move(next)) {}
  const quic::ConnectionPtr& next() const { return next_; }

  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<quic::StreamPtr>> OpenStream() override { return next_->OpenStream(); }
  Result<quic::StreamPtr> TryOpenStream() override { return next_->TryOpenStream(); }
  Task<Result<quic::SendStreamPtr>> OpenUniStream() override { return next_->OpenUniStream(); }
  Task<Result<quic::StreamPtr>> AcceptStream() override { return next_->AcceptStream(); }
  Task<Result<quic::ReceiveStreamPtr>> AcceptUniStream() override {
    return next_->AcceptUniStream();
  }
  Status SendDatagram(std::span<const uint8_t> p) override { return next_->SendDatagram(p); }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    return next_->ReceiveDatagram();
  }
  Task<Status> HandshakeComplete() override { return next_->HandshakeComplete(); }
  Status CloseWithError(quic::ApplicationErrorCode code, std::string_view reason) override {
    return next_->CloseWithError(code, reason);
  }
  std::optional<quic::CloseReason> Closed() const override { return next_->Closed(); }
  quic::ConnectionState State() const override { return next_->State(); }
  quic::ConnectionStats Stats() const override { return next_->Stats(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return next_->RemoteAddr(); }
  void SetCongestionControl(quic::congestion::CongestionControlPtr cc) override {
    next_->SetCongestionControl(std::move(cc));
  }
  Result<Bytes> ExportKeyingMaterial(std::span<const uint8_t> label,
                                     std::span<const uint8_t> context,
                                     size_t length) const override {
    return next_->ExportKeyingMaterial(label, context, length);
  }

 private:
  quic::ConnectionPtr next_;
};

// A bidirectional QUIC stream as a connection: the QUIC connection's addresses, one close whose
// result every later call returns, and a callback run once after the stream has been closed. Its
// sending side ends with the stream's FIN, while the peer's bytes still come in.
class StreamConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  // Deadlines are points on clock.
  StreamConn(quic::StreamPtr s, net::NetAddrPtr laddr, net::NetAddrPtr raddr,
             clock::ClockPtr clock, std::function<void()> close_defer = nullptr)
      : ForwardingConn(s, net::BufferPath::kForward),
        stream_(std::move(s)),
        laddr_(std::move(laddr)),
        raddr_(std::move(raddr)),
        clock_(clock::Require(std::move(clock), "tuic stream")),
        close_defer_(std::move(close_defer)) {}
  ~StreamConn() override;

  // Close: the pending write is cut short first (write deadline now), then the receive side is
  // cancelled with code 0 and the send side finished; the callback runs last.
  Status Close() override;
  Task<Status> CloseWrite() override { return stream_->CloseWrite(); }
  net::NetAddrPtr LocalAddr() const override { return laddr_; }
  net::NetAddrPtr RemoteAddr() const override { return raddr_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const quic::StreamPtr& stream() const { return stream_; }

 private:
  quic::StreamPtr stream_;
  net::NetAddrPtr laddr_, raddr_;
  clock::ClockPtr clock_;
  std::function<void()> close_defer_;
  std::once_flag once_;
  Status close_result_;
};

// The address form of both versions: TYPE (0 domain, 1 IPv4, 2 IPv6, 0xFF none), the address
// bytes (a domain keeps its length byte in front) and the port.
struct Address {
  static constexpr uint8_t kDomain = 0, kIPv4 = 1, kIPv6 = 2, kNone = 0xFF;
  uint8_t type = kNone;
  Bytes addr;
  uint16_t port = 0;

  // From a connection's destination: its host as a domain, else its IP (IPv4 as type 1 when
  // unmapped_v4 or the address is plain IPv4), else an empty domain. A host longer than 255
  // bytes is refused.
  static Result<Address> FromMetadata(const constant::Metadata& m, bool map_v4_in_v6);
  static Address FromAddrPort(const netip::AddrPort& ap);
  // An IP address and port, a text "ip:port", or "host:port".
  static Result<Address> FromNetAddr(const netip::NetAddr& a);

  netip::SocksAddr SocksAddr() const;
  netip::NetAddrPtr UDPAddr() const;
  std::string String() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// "unexpected EOF": a command ended before its fields did.
const Error& ErrUnexpectedEOF();

// A cursor over received bytes; every read fails with ErrUnexpectedEOF when the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  Result<uint8_t> U8();
  Result<uint16_t> U16();
  Result<uint32_t> U32();
  Result<std::span<const uint8_t>> Take(size_t n);
  // The address; with port_after_none false the none type (0xFF) carries no port.
  Result<Address> ReadAddress(bool port_after_none);
  size_t Offset() const { return off_; }
  std::span<const uint8_t> Rest() const { return b_.subspan(off_); }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

inline void PutU16(Bytes& b, uint16_t v) { bytes::AppendBE16(b, v); }
inline void PutU32(Bytes& b, uint32_t v) { bytes::AppendBE32(b, v); }
void PutAddress(Bytes& b, const Address& a, bool port_after_none);

// The two bytes in front of every command of both versions: the version and the command type.
struct CommandHead {
  uint8_t ver = 0;
  uint8_t type = 0;
};
Result<CommandHead> ReadCommandHead(Reader& r);
inline void PutCommandHead(Bytes& b, uint8_t ver, uint8_t type) {
  b.push_back(ver);
  b.push_back(type);
}
// The command types both versions give the same number and name: 0 Authenticate, 1 Connect,
// 2 Packet, 3 Dissociate, 4 Heartbeat. Other values: "UnknowCommand: 0x..".
std::string CommandTypeString(uint8_t t);
// "error command type: <name>" unless h is of type want.
Status CheckCommandType(const CommandHead& h, uint8_t want, std::string (*name)(uint8_t));

// The bytes of the Packet command P takes with an IPv6 address and no data.
template <class P>
size_t PacketOverheadOf() {
  P p;
  p.addr = Address::FromAddrPort(netip::AddrPortFrom(netip::AddrFrom16({}), 0));
  return p.BytesLen();
}

// The bytes an address at the start of b takes, or (when b is too short to tell) a smaller
// count that is at least b.size() + 1.
size_t AddressWireLen(std::span<const uint8_t> b, bool port_after_none);

// Reads a unidirectional stream to its end, at most limit bytes (more: "tuic: command too long").
Task<Result<Bytes>> ReadAll(quic::ReceiveStream& s, size_t limit);
// Peeks a command of head_len bytes followed by an address at the front of c, consumes it and
// returns its bytes.
Task<Result<Bytes>> ReadHeadAndAddress(net::wrap::BufferedConn& c, size_t head_len,
                                       bool port_after_none);

// Writes b on a new unidirectional stream (opened without waiting for credit) and finishes it.
Task<Status> SendOnUniStream(quic::Connection& conn, std::span<const uint8_t> b);

// Whether err is (or wraps) an error of the network kind: a QUIC connection or stream failure, a
// timeout, or a closed connection, as opposed to a malformed command.
bool IsNetworkError(const Error& err);

// A one-shot decision on authentication that any number of relays wait for.
class AuthGate {
 public:
  // Records the first outcome only; true when this call decided.
  bool Decide(bool ok, std::string user = {});
  bool Ok() const { return ok_.load(std::memory_order_acquire); }
  std::string User() const;
  // Waits for the decision; its outcome.
  Task<bool> Wait();

 private:
  async::SharedResult<bool> result_;
  std::atomic<bool> ok_{false};
  mutable std::mutex mu_;
  bool decided_ = false;
  std::string user_;
};

// Compares a and b in time that does not depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace orvane::transport::tuic
