// Whole reads and writes on a stream, with Go's io.ReadFull rules.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/conn.h"

namespace orvane::net {

// "unexpected EOF": the stream ended inside something that had begun.
const Error& ErrUnexpectedEOF();

// What ReadFull reports when the stream ends after the first byte of b: ErrUnexpectedEOF, or the
// end of stream as the connection gave it (for readers whose callers only ask "did it end").
enum class PartialEOF { kUnexpected, kAsIs };

// Fills b. A stream that ends before the first byte fails with ErrEOF, one that ends after it as
// partial says; any other error is passed on as it is.
Task<Status> ReadFull(Conn& c, std::span<uint8_t> b, PartialEOF partial = PartialEOF::kUnexpected);
// Writes all of b (nothing for an empty b). A write that reports no progress fails with
// "short write".
Task<Status> WriteAll(Conn& c, std::span<const uint8_t> b);
inline Task<Status> WriteAll(Conn& c, std::string_view s) {
  return WriteAll(c, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace orvane::net
