// The Hysteria 2 wire: the HTTP/3 authentication exchange's names and values, the TCP request and
// response that open a proxied stream, the UDP message carried in QUIC datagrams with its
// fragmentation and reassembly, and the padding both sides add. Parsers take untrusted bytes and
// never read past them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::hysteria2 {

using Bytes = std::vector<uint8_t>;

// The authentication request: POST https://hysteria/auth.
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";
inline constexpr int kStatusAuthOK = 233;

// The first varint of a proxied TCP stream.
inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;
// The largest UDP payload reassembled from fragments.
inline constexpr size_t kMaxUDPPayload = 4096;
// The default largest relayed UDP message (header included).
inline constexpr size_t kDefaultUDPMTU = 1197;

// Random padding text of [a-zA-Z0-9], length uniform in [min, max).
std::string RandomPaddingText(size_t min, size_t max);
Bytes RandomPadding(size_t min, size_t max);

// The TCP request: varint 0x401, address, padding.
Bytes EncodeTCPRequest(std::string_view address);
// The TCP response: status (0 ok, 1 error), message, padding.
Bytes EncodeTCPResponse(bool ok, std::string_view message);

// Incremental parse of a length-prefixed record at the start of a stream: complete (with the
// bytes it took), incomplete (read more and try again) or malformed.
enum class ParseState { kComplete, kIncomplete, kMalformed };

struct TCPRequest {
  std::string address;
  size_t consumed = 0;
};
// Parses the request after (with_type: including) the 0x401 varint.
ParseState ParseTCPRequest(std::span<const uint8_t> in, bool with_type, TCPRequest* out);

struct TCPResponse {
  bool ok = false;
  std::string message;
  size_t consumed = 0;
};
ParseState ParseTCPResponse(std::span<const uint8_t> in, TCPResponse* out);

struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;  // host:port
  Bytes data;

  size_t HeaderSize() const;
  Bytes Pack() const;
};
// A datagram that is not a whole message (short, a length past the end, a count of 0, an
// address too long or an id not below the count) gives nothing.
std::optional<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> in);

// Cuts m into fragments of at most max_size bytes each (header included), all with packet_id.
// A message that fits goes out as one with count 1. Fails when no payload byte fits a fragment
// or more than 255 fragments would be needed.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max_size,
                                               uint16_t packet_id);

// Reassembles fragmented messages of one session: the fragments of the packet in progress are
// kept; one of another packet id starts over (the old one is dropped as lost).
class Defragger {
 public:
  // A whole message when m completes one (or is unfragmented), otherwise nothing.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packet_id_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0;
  size_t size_ = 0;
};

// The Hysteria-CC-RX value: a decimal rate, "auto", or anything else read as 0.
struct CCRX {
  bool automatic = false;
  uint64_t bps = 0;
};
CCRX ParseCCRX(std::string_view v);

}  // namespace orvane::transport::hysteria2
