/*
 * Writes and parses HTTP/3 frames and capsules, which share one layout: a varint type, a varint
 * length and a body. The two parsers take bytes pushed in through Feed and hand out whole items,
 * while the reader pulls from a stream through read_ and keeps its unread bytes between start_ and
 * end_ of one buffer. A header from the reader's Next is followed by Payload, Skip or, for DATA,
 * repeated ReadData calls, with data_left_ tracking what remains. Failures carry an HTTP/3 code in
 * a private error category, from which ErrorCode gets it back.
 */
#include "transport/http3/frame.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "transport/quic/wire/varint.h"

namespace orvane::transport::http3 {

namespace qw = quic::wire;

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http3"; }
  std::string message(int code) const override { return "http3 error " + std::to_string(code); }
};
// Error categories compare by address, so this single static object is what lets ErrorCode
// recognise an error made by NewH3Error.
const Category& H3Category() {
  static const Category c;
  return c;
}

}  // namespace

Error NewH3Error(uint64_t code, std::string_view text) {
  return MakeError(std::string(text), {}, std::error_code(static_cast<int>(code), H3Category()));
}

uint64_t ErrorCode(const Error& err) {
  auto c = err.Code();
  // A std::error_code with value zero tests false, so it also falls through to kInternalError.
  if (c && &c.category() == &H3Category()) return static_cast<uint64_t>(c.value());
  return kInternalError;
}

void AppendVarint(Bytes& out, uint64_t v) { qw::Writer(out).Varint(v); }

void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length) {
  qw::Writer w(out);
  w.Varint(type);
  w.Varint(length);
}

void AppendFrame(Bytes& out, uint64_t type, std::span<const uint8_t> payload) {
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes EncodeSettings(const Settings& s) {
  Bytes payload;
  qw::Writer w(payload);
  // The map iterates in ascending identifier order. The payload is built apart because its length
  // has to be written ahead of it.
  for (const auto& [id, v] : s.values) {
    w.Varint(id);
    w.Varint(v);
  }
  Bytes out;
  AppendFrame(out, kFrameSettings, payload);
  return out;
}

Result<Settings> ParseSettings(std::span<const uint8_t> payload) {
  Settings s;
  qw::Reader r(payload);
  while (!r.Empty()) {
    auto id = r.Varint();
    auto v = r.Varint();
    // An identifier without a value fails here just like a cut-off varint. An empty payload skips
    // the loop and gives empty settings.
    if (!id || !v) return Fail(NewH3Error(kFrameError, "http3: truncated SETTINGS"));
    if (*id >= 0x02 && *id <= 0x05) {
      return Fail(NewH3Error(kSettingsError, "http3: HTTP/2 setting in SETTINGS"));
    }
    if ((*id == kSettingEnableConnectProtocol || *id == kSettingH3Datagram) && *v > 1) {
      return Fail(NewH3Error(kSettingsError, "http3: boolean setting out of range"));
    }
    if (!s.values.emplace(*id, *v).second) {
      return Fail(NewH3Error(kSettingsError, "http3: repeated setting"));
    }
  }
  return s;
}

Result<uint64_t> ParseGoaway(std::span<const uint8_t> payload) {
  qw::Reader r(payload);
  auto id = r.Varint();
  // Bytes left over after the one varint make the payload malformed too.
  if (!id || !r.Empty()) return Fail(NewH3Error(kFrameError, "http3: malformed GOAWAY"));
  return *id;
}

Result<std::optional<FrameParser::Frame>> FrameParser::Next() {
  qw::Reader r(std::span<const uint8_t>(buf_).subspan(pos_));
  auto type = r.Varint();
  auto len = r.Varint();
  // Nothing is consumed until the frame is whole: pos_ stays at the type, and the next call parses
  // the header again.
  if (!type || !len) return std::optional<Frame>();
  // Tested on the announced length, so an oversized frame fails without waiting for its payload.
  if (*len > max_) return Fail(NewH3Error(kExcessiveLoad, "http3: frame too large"));
  auto payload = r.Bytes(*len);
  if (!payload) return std::optional<Frame>();
  Frame f{*type, Bytes(payload->begin(), payload->end())};
  pos_ += r.Pos();
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Frame>(std::move(f));
}

// Makes at least need unread bytes available from start_ on; whatever else a read brings stays for
// later calls. ErrEOF is passed on only if eof_ok is set and nothing is buffered, otherwise the
// end of the stream is a frame error.
Task<Status> FrameReader::Fill(size_t need, bool eof_ok) {
  while (end_ - start_ < need) {
    if (buf_.size() < 4096) buf_.resize(4096);
    // Move the unread bytes to the front only when the tail is short of room. With a 4096-byte
    // buffer, start_ 4000, end_ 4090 and need 100, the 90 bytes move to 0..90.
    if (start_ > 0 && buf_.size() - end_ < need) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() < need) buf_.resize(need);
    auto n = co_await read_(std::span(buf_).subspan(end_));
    if (!n) {
      if (Is(n.error(), net::ErrEOF()) && !(eof_ok && end_ == start_)) {
        co_return Fail(NewH3Error(kFrameError, "http3: stream ended inside a frame"));
      }
      co_return Fail(n.error());
    }
    end_ += *n;
  }
  co_return Status{};
}

Task<Result<uint64_t>> FrameReader::ReadVarint() {
  if (auto s = co_await Fill(1, true); !s) co_return Fail(s.error());
  // The top two bits of the first byte give the size of the varint: 0x40 >> 6 is 1, so 2 bytes;
  // 0xc0 >> 6 is 3, so 8.
  const size_t len = size_t{1} << (buf_[start_] >> 6);
  if (auto s = co_await Fill(len, false); !s) co_return Fail(s.error());
  qw::Reader r(std::span<const uint8_t>(buf_).subspan(start_, len));
  auto v = r.Varint();
  start_ += len;
  co_return *v;
}

Task<Result<FrameReader::Header>> FrameReader::Next() {
  auto type = co_await ReadVarint();
  if (!type) co_return Fail(type.error());
  auto len = co_await ReadVarint();
  if (!len) {
    // ReadVarint reports a clean end here, but the type has already been read, so the end falls
    // inside a frame.
    if (Is(len.error(), net::ErrEOF())) {
      co_return Fail(NewH3Error(kFrameError, "http3: stream ended inside a frame"));
    }
    co_return Fail(len.error());
  }
  if (*type == kFrameData) data_left_ = *len;
  co_return Header{*type, *len};
}

Task<Result<Bytes>> FrameReader::Payload(const Header& h) {
  if (h.length > max_) co_return Fail(NewH3Error(kExcessiveLoad, "http3: frame too large"));
  if (auto s = co_await Fill(h.length, false); !s) co_return Fail(s.error());
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
            buf_.begin() + static_cast<std::ptrdiff_t>(start_ + h.length));
  start_ += h.length;
  if (h.type == kFrameData) data_left_ = 0;
  co_return out;
}

// Drops bytes as they arrive and asks Fill for one at a time, so max_ does not limit the length.
Task<Status> FrameReader::Skip(const Header& h) {
  uint64_t left = h.length;
  while (left > 0) {
    if (end_ == start_) {
      if (auto s = co_await Fill(1, false); !s) co_return s;
    }
    const uint64_t n = std::min<uint64_t>(left, end_ - start_);
    start_ += n;
    left -= n;
  }
  if (h.type == kFrameData) data_left_ = 0;
  co_return Status{};
}

Task<Result<size_t>> FrameReader::ReadData(std::span<uint8_t> out) {
  if (data_left_ == 0 || out.empty()) co_return size_t{0};
  // Capped by data_left_ so that a direct read cannot run into the next frame's header.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), data_left_));
  if (end_ > start_) {
    const size_t n = std::min(want, end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
    data_left_ -= n;
    co_return n;
  }
  // Nothing buffered: read straight into the caller's buffer.
  auto n = co_await read_(out.first(want));
  if (!n) {
    if (Is(n.error(), net::ErrEOF())) {
      co_return Fail(NewH3Error(kFrameError, "http3: stream ended inside a frame"));
    }
    co_return Fail(n.error());
  }
  data_left_ -= *n;
  co_return *n;
}

Task<Result<size_t>> FrameReader::ReadRaw(std::span<uint8_t> out) {
  if (end_ > start_) {
    const size_t n = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
    co_return n;
  }
  co_return co_await read_(out);
}

void AppendCapsule(Bytes& out, uint64_t type, std::span<const uint8_t> value) {
  AppendFrame(out, type, value);  // the same type-length-value layout
}

// Works like FrameParser::Next: an incomplete capsule leaves pos_ alone, and the buffer is emptied
// once everything in it has been handed out.
Result<std::optional<CapsuleParser::Capsule>> CapsuleParser::Next() {
  qw::Reader r(std::span<const uint8_t>(buf_).subspan(pos_));
  auto type = r.Varint();
  auto len = r.Varint();
  if (!type || !len) return std::optional<Capsule>();
  if (*len > max_) return Fail(NewH3Error(kExcessiveLoad, "http3: capsule too large"));
  auto value = r.Bytes(*len);
  if (!value) return std::optional<Capsule>();
  Capsule c{*type, Bytes(value->begin(), value->end())};
  pos_ += r.Pos();
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Capsule>(std::move(c));
}

}  // namespace orvane::transport::http3
