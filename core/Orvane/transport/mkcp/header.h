// Disguise headers in front of mKCP datagrams (integers big-endian). A receiver skips as many
// bytes as its own header has and never reads them.
//   srtp (4):          0xB5E8 | number u16 (incremented before each datagram)
//   utp (4):           connectionID u16 | 1 | 0
//   wechat-video (13): a1 08 | sn u32 (incremented first) | 00 10 11 18 30 22 30
//   dtls (13):         17 fe fd | epoch u16 | 00 00 | sequence u32 | length u16 (a cycling decoy)
//   wireguard (4):     04 00 00 00
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace orvane::transport::mkcp {

class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  // Writes Size() bytes into b and advances the header's counters.
  virtual void Serialize(std::span<uint8_t> b) = 0;
  virtual size_t Size() const = 0;
};
using PacketHeaderPtr = std::unique_ptr<PacketHeader>;

// A new header for a name (case-insensitive): "srtp", "utp", "wechat-video" or "wechat", "dtls",
// "wireguard"; any other name (empty, "none", "noop" included) gives the empty header.
PacketHeaderPtr NewPacketHeader(std::string_view name);

// The headers with chosen starting values, for tests.
PacketHeaderPtr NewSrtpHeader(uint16_t number);
PacketHeaderPtr NewDtlsHeader(uint16_t epoch);

}  // namespace orvane::transport::mkcp
