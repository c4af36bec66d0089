// The negotiation in front of a multiplexed carrier and the request at the start of each stream.
//
// Carrier header (client to server, sent with the client's first carrier write):
//   version u8 (0: no padding, 1: padding capable) | protocol u8 (0 smux, 1 yamux, 2 h2mux)
//   [version 1: padding flag u8 [flag 1: padding length u16 (256..767) | that many filler bytes]]
// With the padding flag the carrier is wrapped both ways, after the header, by PaddingConn: the
// first 16 writes of each direction go out as dataLen u16 | padLen u16 | data | padLen filler
// bytes (padLen 256..767), everything after them raw. smux runs as version 1 without keep-alive.
//
// Stream request (client to server, in front of the stream's first bytes):
//   flags u16 (bit 0 UDP, bit 1 packet-addr) | destination in SOCKS form
// Stream status (server to client, in front of its first bytes): 0 ok, or 1 followed by an error
// message (uvarint length | UTF-8 text), after which the stream ends.
// UDP streams then carry datagrams, both ways: len u16 | data; with packet-addr each datagram
// starts with its SOCKS address.
//
// Multibyte integers are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "transport/mux/session.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::mux {

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2mux = 2 };

// The pseudo-destination every carrier is dialled to: it tells the server behind the outbound to
// expect a multiplexed carrier instead of a connection to relay. The name is the one the published
// multiplexing protocol reserves, so servers of that protocol recognise our carriers.
inline constexpr std::string_view kCarrierHost = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kCarrierPort = 444;

// The protocol word of a configuration: "smux", "yamux", "h2mux"; empty means h2mux. Any other
// word fails with "unknown protocol: " and the word.
Result<Protocol> ParseProtocol(std::string_view word);
std::string_view ProtocolName(Protocol p);

// The carrier's session wire for a protocol (h2mux has none here).
std::optional<Wire> WireOf(Protocol p);
// The session settings a carrier of protocol p uses.
SessionConfig CarrierConfig(Protocol p, clock::ClockPtr clock);

// Padded frames per direction, and the filler length range.
inline constexpr int kPaddingFrames = 16;
inline constexpr uint16_t kMinPadding = 256;
inline constexpr uint16_t kMaxPadding = 767;

struct CarrierHeader {
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
  friend bool operator==(const CarrierHeader&, const CarrierHeader&) = default;
};

// "unsupported version: N"; "unknown protocol: N"; "padding required".
const Error& ErrPaddingRequired();

// The header's bytes; with padding its filler length is random (256..767) and the filler random.
std::vector<uint8_t> EncodeCarrierHeader(const CarrierHeader& h);
// Reads a header from c. A version above 1 or an unknown protocol fails; so does a carrier
// without padding when require_padding.
Task<Result<CarrierHeader>> ReadCarrierHeader(net::Conn& c, bool require_padding = false);

// The client's end of a carrier: writes the header with its first write, padded as it says.
net::ConnPtr ClientCarrier(net::ConnPtr raw, const CarrierHeader& h);
// The server's end: reads the header, then unwraps padding when it says so.
struct ServerCarrier {
  CarrierHeader header;
  net::ConnPtr conn;
};
Task<Result<ServerCarrier>> AcceptCarrier(net::ConnPtr raw, bool require_padding = false);

// The padding layer: the first kPaddingFrames frames each way are framed and padded.
class PaddingConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  explicit PaddingConn(net::ConnPtr c) : net::ForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;

 private:
  int read_frames_ = 0, write_frames_ = 0;
  size_t data_left_ = 0, pad_left_ = 0;
};

// Stream request flags.
inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagPacketAddr = 2;

struct StreamRequest {
  uint16_t flags = 0;
  netip::SocksAddr destination;
  bool udp() const { return flags & kFlagUDP; }
  bool packet_addr() const { return flags & kFlagPacketAddr; }
};

std::vector<uint8_t> EncodeStreamRequest(const StreamRequest& r);
Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& c);
// The error status with message.
std::vector<uint8_t> EncodeStreamError(std::string_view message);
// Reads the status; an error status fails with its message.
Task<Status> ReadStreamStatus(net::Conn& c);

// The client's end of a stream: the request goes out in front of the first write (alone, when the
// first operation is a read), the server's status is read before the first bytes.
net::ConnPtr ClientStream(net::ConnPtr stream, StreamRequest r);
// The server's end after the request was read: the ok status goes out in front of the first write.
net::ConnPtr ServerStream(net::ConnPtr stream);

// Datagrams over a stream (after the request and status). Without packet-addr every datagram is
// from and to dest.
class StreamPacketConn final : public net::PacketConn {
 public:
  StreamPacketConn(net::ConnPtr stream, netip::SocksAddr dest, bool packet_addr)
      : stream_(std::move(stream)), dest_(std::move(dest)), packet_addr_(packet_addr) {}
  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override { return stream_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  net::ConnPtr stream_;
  netip::SocksAddr dest_;
  bool packet_addr_;
};

}  // namespace orvane::transport::mux
