// The HTTP/3 wire (RFC 9114): frame, stream and setting codes, the SETTINGS payload, a frame
// parser over bytes and a frame reader over a QUIC stream, and the capsules of RFC 9297 that ride
// in a request stream's data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"

namespace orvane::transport::http3 {

using Bytes = std::vector<uint8_t>;
using net::Task;

// Frame types.
inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameCancelPush = 0x03;
inline constexpr uint64_t kFrameSettings = 0x04;
inline constexpr uint64_t kFramePushPromise = 0x05;
inline constexpr uint64_t kFrameGoaway = 0x07;
inline constexpr uint64_t kFrameMaxPushId = 0x0d;

// Unidirectional stream types.
inline constexpr uint64_t kStreamControl = 0x00;
inline constexpr uint64_t kStreamPush = 0x01;
inline constexpr uint64_t kStreamQpackEncoder = 0x02;
inline constexpr uint64_t kStreamQpackDecoder = 0x03;

// Settings.
inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr uint64_t kSettingH3Datagram = 0x33;             // RFC 9297

// Error codes.
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kExcessiveLoad = 0x107;
inline constexpr uint64_t kIdError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestRejected = 0x10b;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;
inline constexpr uint64_t kMessageError = 0x10e;
inline constexpr uint64_t kConnectError = 0x10f;
inline constexpr uint64_t kDatagramError = 0x33;

// Capsule types (RFC 9297).
inline constexpr uint64_t kCapsuleDatagram = 0x00;

// An error of the HTTP/3 layer with the code that goes into the connection or stream close.
struct H3Error {
  uint64_t code;
  Error err;
};
Error NewH3Error(uint64_t code, std::string_view text);
// The HTTP/3 code an error carries (kInternalError for errors not of this layer).
uint64_t ErrorCode(const Error& err);

// The SETTINGS payload: identifier-value pairs. Unknown and reserved identifiers are kept.
struct Settings {
  std::map<uint64_t, uint64_t> values;
  uint64_t Get(uint64_t id, uint64_t def = 0) const {
    auto it = values.find(id);
    return it == values.end() ? def : it->second;
  }
};
void AppendVarint(Bytes& out, uint64_t v);
void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length);
void AppendFrame(Bytes& out, uint64_t type, std::span<const uint8_t> payload);
Bytes EncodeSettings(const Settings& s);
// Refuses repeated identifiers and the HTTP/2 ones RFC 9114 reserves (0x02..0x05)
// (H3_SETTINGS_ERROR), and boolean settings other than 0 or 1.
Result<Settings> ParseSettings(std::span<const uint8_t> payload);
// A GOAWAY payload: one stream or push ID.
Result<uint64_t> ParseGoaway(std::span<const uint8_t> payload);

// Splits bytes into frames (for control streams and tests): Feed appends, Next returns the next
// whole frame, nullopt until one is complete, or an error for a frame longer than max_payload.
class FrameParser {
 public:
  explicit FrameParser(size_t max_payload = 1 << 16) : max_(max_payload) {}
  struct Frame {
    uint64_t type;
    Bytes payload;
  };
  void Feed(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  Result<std::optional<Frame>> Next();

 private:
  size_t max_;
  Bytes buf_;
  size_t pos_ = 0;
};

// Reads frames from a stream (a function reading at least one byte, ErrEOF at the end).
// Non-DATA frames are read whole (up to max_payload, else H3_EXCESSIVE_LOAD); DATA payloads are
// read in pieces straight into the caller's buffer.
class FrameReader {
 public:
  using ReadFn = std::function<Task<Result<size_t>>(std::span<uint8_t>)>;
  explicit FrameReader(ReadFn read, size_t max_payload = 1 << 16)
      : read_(std::move(read)), max_(max_payload) {}

  // One variable-length integer (a unidirectional stream's type); ErrEOF at a clean end.
  Task<Result<uint64_t>> ReadVarint();
  struct Header {
    uint64_t type;
    uint64_t length;
  };
  // The next frame's header; ErrEOF when the stream ends between frames, H3_FRAME_ERROR when it
  // ends inside one. The previous frame's payload must have been consumed.
  Task<Result<Header>> Next();
  // The whole payload of the frame whose header Next gave.
  Task<Result<Bytes>> Payload(const Header& h);
  // Skips the payload of a frame that is ignored.
  Task<Status> Skip(const Header& h);
  // Part of the current DATA frame's payload (at least one byte while any is left).
  Task<Result<size_t>> ReadData(std::span<uint8_t> out);
  uint64_t DataLeft() const { return data_left_; }
  // Bytes of a stream that carries no frames (after its type): buffered ones first.
  Task<Result<size_t>> ReadRaw(std::span<uint8_t> out);

 private:
  Task<Status> Fill(size_t need, bool eof_ok);
  ReadFn read_;
  size_t max_;
  Bytes buf_;
  size_t start_ = 0, end_ = 0;
  uint64_t data_left_ = 0;
};

// A capsule (RFC 9297 section 3.2) appended to out.
void AppendCapsule(Bytes& out, uint64_t type, std::span<const uint8_t> value);
// Splits a request stream's data into capsules.
class CapsuleParser {
 public:
  explicit CapsuleParser(size_t max_value = 1 << 16) : max_(max_value) {}
  struct Capsule {
    uint64_t type;
    Bytes value;
  };
  void Feed(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  Result<std::optional<Capsule>> Next();
  bool Empty() const { return pos_ == buf_.size(); }

 private:
  size_t max_;
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace orvane::transport::http3
