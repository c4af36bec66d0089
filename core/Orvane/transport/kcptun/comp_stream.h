// Snappy compression (framing format) of a byte stream, both directions.
//
// Framing: a stream identifier chunk (ff 06 00 00 "sNaPpY") first, then chunks of
//   type u8 | length u24 (little-endian) | body
// type 0x00: masked CRC-32C (u32 LE) of the uncompressed data | Snappy block
// type 0x01: masked CRC-32C | the data uncompressed (when compression saves under 1/8)
// 0xfe and 0x80..0xfd: skipped; 0x02..0x7f: unsupported. A chunk holds at most 65,536 bytes of
// data.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/net/conn.h"

namespace orvane::transport::kcptun {

using net::Task;

// "snappy: corrupt input"; "snappy: unsupported input".
const Error& ErrSnappyCorrupt();
const Error& ErrSnappyUnsupported();

// Frames data as chunks (with the stream identifier in front when first is set).
std::vector<uint8_t> SnappyFrame(std::span<const uint8_t> data, bool first);

// Incremental reader of the framing format.
class SnappyReader {
 public:
  // Feeds bytes; false on malformed input (the error is in Err()).
  bool Feed(std::span<const uint8_t> b);
  // Decoded bytes not yet taken.
  std::vector<uint8_t>& Out() { return out_; }
  Error Err() const { return err_; }
  // Whether a chunk is half received.
  bool Partial() const { return !in_.empty(); }

 private:
  bool Chunk();
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  bool seen_id_ = false;
  Error err_;
};

// A stream connection whose bytes travel Snappy-framed over another.
class CompStream final : public net::ForwardingConn {
 public:
  explicit CompStream(net::ConnPtr conn) : net::ForwardingConn(std::move(conn)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  SnappyReader r_;
  size_t out_off_ = 0;
  bool wrote_id_ = false;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
};

}  // namespace orvane::transport::kcptun
