// The frame headers of the two stream multiplexing wires.
//
// smux: VER u8 | CMD u8 | LENGTH u16 | STREAM u32, length and stream id little-endian, LENGTH
// payload bytes follow. Version 2 adds the window update command, whose payload is the receiver's
// cumulative consumed byte count and its stream buffer size (both u32 little-endian).
//
// yamux: VERSION u8 (0) | TYPE u8 | FLAGS u16 | STREAM u32 | LENGTH u32, all big-endian. LENGTH
// is the payload size of a data frame, the window increment of a window update, the opaque value
// of a ping and the error code of a go-away.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/errors/error.h"

namespace orvane::transport::mux {

// "invalid protocol": the peer broke the framing (bad version, unknown command or type, a
// payload where none belongs). The session ends with it.
const Error& ErrInvalidProtocol();

namespace smux {

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kUpdateSize = 8;

enum Cmd : uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };

struct Header {
  uint8_t version = 1;
  uint8_t cmd = kNop;
  uint16_t length = 0;
  uint32_t stream = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Update {
  uint32_t consumed = 0;
  uint32_t window = 0;
  friend bool operator==(const Update&, const Update&) = default;
};

std::array<uint8_t, kHeaderSize> Encode(const Header& h);
Header Decode(std::span<const uint8_t, kHeaderSize> b);
// Whether h is a frame a session of `version` accepts: the same version, a known command (the
// window update only in version 2), no payload on open and keep-alive frames, exactly the update's
// size on window updates. ErrInvalidProtocol otherwise.
Status Check(const Header& h, uint8_t version);

std::array<uint8_t, kUpdateSize> EncodeUpdate(const Update& u);
Update DecodeUpdate(std::span<const uint8_t, kUpdateSize> b);

}  // namespace smux

namespace yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
// Every stream's receive window before any update.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 0x1, kAck = 0x2, kFin = 0x4, kRst = 0x8 };
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  uint8_t type = kData;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<uint8_t, kHeaderSize> Encode(const Header& h);
Header Decode(std::span<const uint8_t, kHeaderSize> b);
// Version 0 and a known type; data and window updates on a stream other than 0, ping and go-away
// on the session (stream 0). ErrInvalidProtocol otherwise.
Status Check(const Header& h);

}  // namespace yamux

}  // namespace orvane::transport::mux
