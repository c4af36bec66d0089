#include "transport/kcptun/comp_stream.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "common/bytes/endian.h"
#include "transport/kcp/crc.h"

namespace orvane::transport::kcptun {

namespace {

constexpr uint8_t kStreamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr size_t kMaxBlock = 65536;

uint32_t Masked(std::span<const uint8_t> b) {
  uint32_t c = kcp::Crc32c(b);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace

const Error& ErrSnappyCorrupt() {
  static const Error e = Error::New("snappy: corrupt input");
  return e;
}
const Error& ErrSnappyUnsupported() {
  static const Error e = Error::New("snappy: unsupported input");
  return e;
}

std::vector<uint8_t> SnappyFrame(std::span<const uint8_t> data, bool first) {
  std::vector<uint8_t> out;
  if (first) out.assign(std::begin(kStreamId), std::end(kStreamId));
  std::string comp;
  while (!data.empty()) {
    auto block = data.first(std::min(kMaxBlock, data.size()));
    data = data.subspan(block.size());
    uint32_t crc = Masked(block);
    comp.clear();
    snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &comp);
    if (comp.size() >= block.size() - block.size() / 8) {
      out.push_back(0x01);
      bytes::AppendLE24(out, block.size() + 4);
      bytes::AppendLE32(out, crc);
      out.insert(out.end(), block.begin(), block.end());
    } else {
      out.push_back(0x00);
      bytes::AppendLE24(out, comp.size() + 4);
      bytes::AppendLE32(out, crc);
      out.insert(out.end(), comp.begin(), comp.end());
    }
  }
  return out;
}

bool SnappyReader::Feed(std::span<const uint8_t> b) {
  if (err_) return false;
  in_.insert(in_.end(), b.begin(), b.end());
  while (in_.size() >= 4) {
    size_t len = in_[1] | size_t(in_[2]) << 8 | size_t(in_[3]) << 16;
    if (in_.size() < 4 + len) break;
    if (!Chunk()) return false;
  }
  return true;
}

bool SnappyReader::Chunk() {
  uint8_t type = in_[0];
  size_t len = in_[1] | size_t(in_[2]) << 8 | size_t(in_[3]) << 16;
  std::span<const uint8_t> body(in_.data() + 4, len);
  auto consume = [&] { in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(4 + len)); };
  if (type == 0xff) {
    if (len != 6 || std::memcmp(body.data(), kStreamId + 4, 6) != 0) {
      err_ = ErrSnappyCorrupt();
      return false;
    }
    seen_id_ = true;
    consume();
    return true;
  }
  if (!seen_id_) {
    err_ = ErrSnappyCorrupt();
    return false;
  }
  if (type == 0x00 || type == 0x01) {
    if (len < 4) {
      err_ = ErrSnappyCorrupt();
      return false;
    }
    uint32_t want = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 |
                    uint32_t(body[3]) << 24;
    auto payload = body.subspan(4);
    std::vector<uint8_t> plain;
    if (type == 0x00) {
      size_t n = 0;
      auto* src = reinterpret_cast<const char*>(payload.data());
      if (!snappy::GetUncompressedLength(src, payload.size(), &n) || n > kMaxBlock) {
        err_ = ErrSnappyCorrupt();
        return false;
      }
      plain.resize(n);
      if (!snappy::RawUncompress(src, payload.size(), reinterpret_cast<char*>(plain.data()))) {
        err_ = ErrSnappyCorrupt();
        return false;
      }
    } else {
      if (payload.size() > kMaxBlock) {
        err_ = ErrSnappyCorrupt();
        return false;
      }
      plain.assign(payload.begin(), payload.end());
    }
    if (Masked(plain) != want) {
      err_ = ErrSnappyCorrupt();
      return false;
    }
    out_.insert(out_.end(), plain.begin(), plain.end());
    consume();
    return true;
  }
  if (type >= 0x80) {  // padding and skippable chunks
    consume();
    return true;
  }
  err_ = ErrSnappyUnsupported();
  return false;
}

Task<Result<size_t>> CompStream::Read(std::span<uint8_t> b) {
  for (;;) {
    auto& out = r_.Out();
    if (out_off_ < out.size()) {
      size_t n = std::min(b.size(), out.size() - out_off_);
      std::memcpy(b.data(), out.data() + out_off_, n);
      out_off_ += n;
      if (out_off_ == out.size()) {
        out.clear();
        out_off_ = 0;
      }
      co_return n;
    }
    if (r_.Err()) co_return Fail(r_.Err());
    auto r = co_await next_layer().Read(buf_);
    if (!r) {
      if (r.error() == net::ErrEOF() && r_.Partial()) {
        co_return Fail(Error::New("unexpected EOF"));
      }
      co_return Fail(r.error());
    }
    if (!r_.Feed(std::span(buf_.data(), *r))) co_return Fail(r_.Err());
  }
}

Task<Result<size_t>> CompStream::Write(std::span<const uint8_t> b) {
  auto frame = SnappyFrame(b, !wrote_id_);
  wrote_id_ = true;
  auto r = co_await next_layer().Write(frame);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

}  // namespace orvane::transport::kcptun
