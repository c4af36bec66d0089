// The Hysteria (version 1) wire: the hello exchange on a connection's first stream, the request
// and response at the head of every further stream, and the UDP message carried in QUIC
// datagrams with its fragmentation and reassembly. Integers are big-endian; texts are raw bytes
// behind a 16-bit length. Readers take untrusted bytes and never read past what a field says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/net/io.h"

namespace orvane::transport::hysteria {

using Bytes = std::vector<uint8_t>;
using net::Task;

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kClientHelloHead = 19;
inline constexpr size_t kServerHelloHead = 19;
inline constexpr size_t kClientRequestHead = 3;
inline constexpr size_t kServerResponseHead = 7;
inline constexpr size_t kUDPMessageHead = 14;
// What a 16-bit length field holds.
inline constexpr size_t kMaxText = 65535;

// "invalid data length": a UDP message whose data length does not match its remainder.
const Error& ErrInvalidDataLength();
// A stream that ended inside a message.
const Error& ErrUnexpectedEOF();

struct ClientHello {
  uint8_t version = kProtocolVersion;
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string auth;
};

struct ServerHello {
  bool ok = false;
  uint64_t send_bps = 0;  // the rate the server sends at
  uint64_t recv_bps = 0;  // the rate it receives at: the client's agreed send rate
  std::string message;
};

struct ClientRequest {
  bool udp = false;
  std::string host;
  uint16_t port = 0;
};

struct ServerResponse {
  bool ok = false;
  uint32_t udp_session_id = 0;
  std::string message;
};

// Encoders. A text longer than its 16-bit length can say fails.
Result<Bytes> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::string_view auth);
Result<Bytes> EncodeServerHello(const ServerHello& h);
Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port);
Result<Bytes> EncodeServerResponse(const ServerResponse& r);

// Each message is a fixed head whose last field (or, for the request, second field) gives the
// length of what follows. TailLength reads that length from a complete head; Decode takes the
// head and the tail.
size_t ClientHelloTail(std::span<const uint8_t, kClientHelloHead> head);
size_t ServerHelloTail(std::span<const uint8_t, kServerHelloHead> head);
// The host and the 2-byte port.
size_t ClientRequestTail(std::span<const uint8_t, kClientRequestHead> head);
size_t ServerResponseTail(std::span<const uint8_t, kServerResponseHead> head);
ClientHello DecodeClientHello(std::span<const uint8_t, kClientHelloHead> head,
                              std::span<const uint8_t> tail);
ServerHello DecodeServerHello(std::span<const uint8_t, kServerHelloHead> head,
                              std::span<const uint8_t> tail);
ClientRequest DecodeClientRequest(std::span<const uint8_t, kClientRequestHead> head,
                                  std::span<const uint8_t> tail);
ServerResponse DecodeServerResponse(std::span<const uint8_t, kServerResponseHead> head,
                                    std::span<const uint8_t> tail);

// Stream readers: exactly the message's bytes are taken from c; a stream that ends early fails
// with ErrUnexpectedEOF (or the read's own error).
Task<Result<ClientHello>> ReadClientHello(net::Conn& c);
Task<Result<ServerHello>> ReadServerHello(net::Conn& c);
Task<Result<ClientRequest>> ReadClientRequest(net::Conn& c);
Task<Result<ServerResponse>> ReadServerResponse(net::Conn& c);
// Writes all of b (one message).
using net::WriteAll;

struct UDPMessage {
  uint32_t session_id = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msg_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  Bytes data;

  size_t HeaderSize() const { return kUDPMessageHead + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  Bytes Pack() const;
};
// Fails with ErrUnexpectedEOF when a field runs past the input and with ErrInvalidDataLength
// when the data length is not exactly what is left.
Result<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> in);

// The messages that carry m in datagrams of at most max_size bytes: m itself when it fits, else
// fragments that share m's msg_id. Fails when not one data byte fits beside the header, when
// more than 255 fragments would be needed, and on a host or data longer than 65535 bytes.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max_size);

// Reassembly for one receiver: one fragmented message at a time; a fragment of another message
// starts over, and fragments of a message already delivered are dropped as duplicates.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t msg_id_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  uint8_t count_ = 0;
};

// "host:port" as the peer's address text: a host holding ':' is put in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" (brackets removed) with a decimal port of 0 to 65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view text);

// A port-hopping list: items split at ',', each a port or two ports joined by '-' (every port
// between them, both included, in rising order). Errors "invalid port" and "invalid port range".
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

}  // namespace orvane::transport::hysteria
