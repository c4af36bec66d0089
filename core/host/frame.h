// Pipe frames: a 4-byte little-endian payload length, then one JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pipe/pipe.h"

namespace velora::core {

using orvane::Error;
using orvane::Result;
using platform::PipeConn;

inline constexpr uint32_t kMaxFramePayload = 67108864;
// ReadFrame takes a payload in steps of this many bytes: memory follows the bytes received.
inline constexpr size_t kFrameReadStep = 64 * 1024;

// The error for a frame longer than kMaxFramePayload, in either direction.
Error FrameTooLarge();
// A stream that ends inside a frame.
const Error& ErrUnexpectedEOF();
// A write that reported 0 bytes and no error.
const Error& ErrShortWrite();

// Reads one frame's payload. A clean end of the stream before the first byte is ErrPipeEOF().
Result<std::string> ReadFrame(PipeConn& conn);

// Something that accepts bytes like a connection's Write.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> p) = 0;
};

struct WriteOutcome {
  int64_t written = 0;  // bytes written, header included
  Error err;
};

// Writes every byte of p, again and again; stops at the first error.
WriteOutcome WriteAll(ByteWriter& w, std::span<const uint8_t> p);
// Writes the header and the payload; refuses payloads over the limit without writing anything.
WriteOutcome WriteFrame(ByteWriter& w, std::string_view payload);

}  // namespace velora::core
