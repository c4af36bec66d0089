// mKCP segments (integers big-endian):
//   data:     conv u16 | 1 | option u8 | timestamp u32 | number u32 | sendingNext u32 | len u16 |
//             payload
//   ack:      conv u16 | 0 | option u8 | receivingWindow u32 | receivingNext u32 | timestamp u32 |
//             count u8 | count x number u32
//   cmd-only: conv u16 | cmd u8 | option u8 | sendingNext u32 | receivingNext u32 | peerRTO u32
// Any command other than 0 and 1 reads as a command-only segment with that command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::transport::mkcp {

enum Command : uint8_t { commandAck = 0, commandData = 1, commandTerminate = 2, commandPing = 3 };
inline constexpr uint8_t optionClose = 1;

struct DataSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t timestamp = 0, number = 0, sendingNext = 0;
  std::vector<uint8_t> payload;
  uint32_t timeout = 0, transmit = 0;  // local only
};

struct AckSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t receivingWindow = 0, receivingNext = 0, timestamp = 0;
  std::vector<uint32_t> numberList;
};

struct CmdOnlySegment {
  uint16_t conv = 0;
  uint8_t cmd = commandPing;
  uint8_t option = 0;
  uint32_t sendingNext = 0, receivingNext = 0, peerRTO = 0;
};

using Segment = std::variant<DataSegment, AckSegment, CmdOnlySegment>;

size_t ByteSize(const Segment& s);
uint8_t CommandOf(const Segment& s);
uint16_t Conversation(const Segment& s);
// Writes s into out (ByteSize(s) bytes; a data payload is cut to the space left).
void Serialize(const Segment& s, std::span<uint8_t> out);
std::vector<uint8_t> Serialize(const Segment& s);
// Serialize for a data segment (18 + payload bytes).
void SerializeData(const DataSegment& d, std::span<uint8_t> out);

// One segment from the front of b and the bytes after it, or none when b is malformed.
std::optional<std::pair<Segment, std::span<const uint8_t>>> ReadSegment(std::span<const uint8_t> b);
// Every segment up to the first malformed one.
std::vector<Segment> ReadSegments(std::span<const uint8_t> b);

}  // namespace orvane::transport::mkcp
