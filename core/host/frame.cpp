#include "core/host/frame.h"

#include <algorithm>

namespace velora::core {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

Error FrameTooLarge() { return orvane::Errorf("IPC frame exceeds %d bytes", kMaxFramePayload); }

namespace {

// Fills buf completely. A clean end before any byte is reported as ErrPipeEOF() only when
// `eof_ok_at_start` is set; every other early end is ErrUnexpectedEOF().
orvane::Status ReadFull(PipeConn& conn, std::span<uint8_t> buf, bool eof_ok_at_start) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = conn.Read(buf.subspan(have));
    if (!n) {
      if (orvane::Is(n.error(), platform::ErrPipeEOF())) {
        if (have == 0 && eof_ok_at_start) return orvane::Fail(platform::ErrPipeEOF());
        return orvane::Fail(ErrUnexpectedEOF());
      }
      return orvane::Fail(n.error());
    }
    have += *n;
  }
  return {};
}

}  // namespace

Result<std::string> ReadFrame(PipeConn& conn) {
  uint8_t hdr[4];
  if (auto s = ReadFull(conn, hdr, true); !s) return orvane::Fail(s.error());
  uint32_t len = uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 | uint32_t(hdr[2]) << 16 |
                 uint32_t(hdr[3]) << 24;
  if (len > kMaxFramePayload) return orvane::Fail(FrameTooLarge());
  // The declared length is only the peer's word: the payload grows with the bytes that actually
  // arrive, one bounded step at a time, so a header that promises 64 MiB and then stops costs
  // about one step of memory, not the whole promise.
  std::string payload;
  while (payload.size() < len) {
    const size_t at = payload.size();
    const size_t step = std::min<size_t>(len - at, kFrameReadStep);
    payload.resize(at + step);
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()) + at, step);
    if (auto s = ReadFull(conn, span, false); !s) return orvane::Fail(s.error());
  }
  return payload;
}

WriteOutcome WriteAll(ByteWriter& w, std::span<const uint8_t> p) {
  WriteOutcome out;
  while (!p.empty()) {
    auto n = w.Write(p);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) {
      out.err = ErrShortWrite();
      return out;
    }
    out.written += static_cast<int64_t>(*n);
    p = p.subspan(*n);
  }
  return out;
}

WriteOutcome WriteFrame(ByteWriter& w, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return {0, FrameTooLarge()};
  uint32_t len = static_cast<uint32_t>(payload.size());
  const uint8_t hdr[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  WriteOutcome out = WriteAll(w, hdr);
  if (out.err) return out;
  WriteOutcome body = WriteAll(
      w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  body.written += out.written;
  return body;
}

}  // namespace velora::core
