// The Trojan framing: the key sent in place of the password, the request header that opens every
// Trojan stream, and the frames that carry datagrams over such a stream. The layers below (TLS,
// WebSocket, gRPC, a Shadowsocks AEAD layer) are stacked by the callers before the header goes out.
//
// Request: key (56 hex characters) CR LF, command, SOCKS address of the target, CR LF; payload
// follows. UDP frame (both directions, back to back): SOCKS address (destination from the client,
// source from the server), payload length (2 bytes, big-endian), CR LF (not examined on reading),
// payload of at most 8192 bytes. Addresses of every SOCKS type are read, domain names included:
// servers in the field answer with the name a client sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/async/async.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/netaddr.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::trojan {

using net::Task;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr size_t kKeyLength = 56;
// The most payload one frame carries; longer datagrams go out as several frames.
inline constexpr size_t kMaxPayload = 8192;

// The lower-case hexadecimal SHA-224 digest of the password.
std::string Key(std::string_view password);

// Writes the request header in a single write.
Task<Status> WriteHeader(net::Conn& w, std::string_view key, uint8_t command,
                         const netip::SocksAddr& target);

// Writes payload as one frame, or as frames of kMaxPayload bytes (the last shorter) with the same
// address. Returns the payload bytes written, or the failure of the first frame that failed (the
// frames before it are on the stream).
Task<Result<size_t>> WritePacket(net::Conn& w, const netip::SocksAddr& addr,
                                 std::span<const uint8_t> payload);

struct ReadPacketResult {
  netip::SocksAddr addr;
  size_t n = 0;       // payload bytes delivered into the buffer
  size_t remain = 0;  // payload bytes of this frame still unread in the stream
};
// Reads one frame's head and as much payload as fits buf, which must hold the longest address
// (netip::kMaxSocksAddrLen bytes). Errors: "read addr error", "parse addr error", "read length
// error", "packet invalid", "read crlf error", "read packet error".
Task<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<uint8_t> buf);

// The datagram connection over a Trojan stream (after the header). A datagram larger than the
// caller's buffer arrives through several ReadFrom calls with the same source. A connection is
// read either with ReadFrom or with WaitReadFrom, not both. After a failed frame read the stream
// is out of step: every later read fails with the same error.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

  const net::ConnPtr& stream() const { return stream_; }

  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  // No address (one that neither holds an IP nor parses as host:port) gives an empty address part.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Task<Result<net::Datagram>> WaitReadFrom() override;
  Status Close() override { return stream_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

  // Plain stream bytes, no framing.
  Task<Result<size_t>> Read(std::span<uint8_t> b) { return stream_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) { return stream_->Write(b); }
  net::NetAddrPtr RemoteAddr() const { return stream_->RemoteAddr(); }

 private:
  net::ConnPtr stream_;
  async::Mutex mux_;
  size_t remain_ = 0;
  net::NetAddrPtr r_addr_;
  Error broken_;
};

// The network address of a frame's SOCKS address: a UDP socket address for IPv4 and IPv6, a
// host-name address ("udp", "name:port", AddrString() = name) for a domain.
net::NetAddrPtr FrameAddr(const netip::SocksAddr& a);

}  // namespace orvane::transport::trojan
