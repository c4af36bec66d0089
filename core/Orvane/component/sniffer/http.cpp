/*
 * Finds the host name in the opening bytes of a cleartext HTTP/1 or HTTP/2 stream. SniffHTTP picks
 * the path by comparing the bytes with the HTTP/2 preface, and both paths hand their candidate to
 * ParseHost, which normalises it and refuses addresses. Nothing is kept between calls: the data
 * must start at the first byte of the stream, and parsing begins there again. The answer is a
 * host, a final error, or NeedAtLeast with the total number of bytes wanted before the next try.
 */
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/strings/strings.h"
#include "component/sniffer/sniffer.h"

namespace orvane::component::sniffer {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "CONNECT", "PATCH", "TRACE"};
constexpr size_t kFrameHeaderLen = 9;
constexpr size_t kMaxFrameLen = 16384;
constexpr uint8_t kFrameHeaders = 1, kFrameSettings = 4, kFrameContinuation = 9;
constexpr uint8_t kFlagAck = 0x1, kFlagEndHeaders = 0x4, kFlagPadded = 0x8, kFlagPriority = 0x20;

bool IsHTTPMethod(std::string_view s) {
  return std::any_of(kMethods.begin(), kMethods.end(),
                     [&](std::string_view m) { return strings::EqualFold(s, m); });
}

// Lets a method cut short by a read wait for more: "GE" still fits GET, while "GETX" fits nothing
// and is refused without waiting for a space.
bool IsHTTPMethodPrefix(std::string_view s) {
  return std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) {
    return s.size() <= m.size() && strings::EqualFold(s, m.substr(0, s.size()));
  });
}

// Turns "Example.COM.:8080" into "example.com". Brackets and trailing dots go before the address
// test, so that "[2001:db8::1]" and "10.0.0.1." are recognised as addresses and refused.
SniffResult ParseHost(std::string_view text) {
  if (text.empty()) return Final(ErrNoClue());
  std::string host;
  if (auto hp = netip::SplitHostPort(text)) {
    host = hp->host;
  } else {
    host = std::string(text);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host) c = strings::ToLower(c);
  if (host.empty()) return Final(ErrNoClue());
  if (netip::ParseAddr(host)) return Final(ErrHostIsIP());
  return Host(std::move(host));
}

SniffResult ParseHeaderHostH1(std::string_view data) {
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    // A line is read only once its end has arrived, so a Host value cut by a read is never
    // returned in part.
    if (eol == std::string_view::npos) return NeedAtLeast(static_cast<int64_t>(data.size() + 1));
    std::string_view line = data.substr(pos, eol - pos);
    if (line.empty()) return Final(ErrNoClue());
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (strings::EqualFold(line.substr(0, colon), "host"))
        return ParseHost(strings::TrimSpace(line.substr(colon + 1)));
    }
    pos = eol + 2;
  }
}

SniffResult SniffHTTP1(std::string_view data) {
  size_t sp = data.find(' ');
  if (sp == std::string_view::npos) {
    if (IsHTTPMethodPrefix(data)) return NeedAtLeast(static_cast<int64_t>(data.size() + 1));
    return Final(ErrNotHTTP());
  }
  if (!IsHTTPMethod(data.substr(0, sp))) return Final(ErrNotHTTP());
  size_t crlf = data.find("\r\n");
  if (crlf == std::string_view::npos) return NeedAtLeast(static_cast<int64_t>(data.size() + 1));
  std::string_view request_line = data.substr(0, crlf);
  if (request_line.size() < 14) return Final(ErrNoClue());
  std::string_view rest = request_line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  // A zero position would mean an empty target, on which front() below is undefined.
  if (sp2 == std::string_view::npos || sp2 == 0) return Final(ErrNoClue());
  std::string_view target = rest.substr(0, sp2);
  if (target.front() != '*' && target.front() != '/') {
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
    }
    if (size_t cut = target.find_first_of("/?#"); cut != std::string_view::npos) {
      target = target.substr(0, cut);
    }
    if (size_t at = target.find('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
    if (SniffResult r = ParseHost(target); r.Ok()) return r;
  }
  return ParseHeaderHostH1(data);
}

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};

// Feeds a header block fragment into the decoder and remembers :authority and host. False on a
// decoder error.
bool Inflate(nghttp2_hd_inflater* inf, std::span<const uint8_t> in, std::string& authority,
             std::string& host, bool& has_authority, bool& has_host) {
  while (!in.empty()) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in.data(), in.size(), 0);
    if (n < 0) return false;
    in = in.subspan(static_cast<size_t>(n));
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      // The value is copied because nv points into memory of the decoder, which the next call may
      // reuse. The first value of a name wins.
      if (name == ":authority" && !has_authority) {
        authority = std::string(value);
        has_authority = true;
      } else if (name == "host" && !has_host) {
        host = std::string(value);
        has_host = true;
      }
    }
    if (n == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;  // waits for more input
  }
  return true;
}

// A new decoder is made per call because HPACK decoding changes the decoder's table; feeding the
// same bytes twice into one decoder would upset later lookups.
SniffResult SniffHTTP2(std::span<const uint8_t> data) {
  nghttp2_hd_inflater* raw = nullptr;
  if (nghttp2_hd_inflate_new(&raw) != 0) return Final(ErrNoClue());
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inf(raw);
  std::string authority, host;
  bool has_authority = false, has_host = false;
  size_t pos = kPreface.size();
  uint32_t open_stream = 0;
  for (;;) {
    // pos never passes data.size(), since it moves on only when the full frame is present, so the
    // subtraction cannot wrap.
    if (data.size() - pos < kFrameHeaderLen) return NeedAtLeast(static_cast<int64_t>(pos + 9));
    const size_t n = (size_t{data[pos]} << 16) | (size_t{data[pos + 1]} << 8) | data[pos + 2];
    const uint8_t t = data[pos + 3];
    const uint8_t f = data[pos + 4];
    const uint32_t stream = ((uint32_t{data[pos + 5]} << 24) | (uint32_t{data[pos + 6]} << 16) |
                             (uint32_t{data[pos + 7]} << 8) | data[pos + 8]) &
                            0x7fffffffu;
    if (pos == kPreface.size() && (t != kFrameSettings || (f & kFlagAck)))
      return Final(ErrNoClue());
    // Checked before any wait that uses n, so a frame length cannot make the caller collect more
    // than 16384 payload bytes for it.
    if (n > kMaxFrameLen) return Final(ErrNoClue());
    if (t == kFrameSettings) {
      if (stream != 0 || ((f & kFlagAck) && n != 0) || (!(f & kFlagAck) && n % 6 != 0)) {
        return Final(ErrNoClue());
      }
    }
    if (open_stream != 0) {
      if (t != kFrameContinuation || stream != open_stream) return Final(ErrNoClue());
    } else if (t == kFrameContinuation || (t == kFrameHeaders && stream == 0)) {
      return Final(ErrNoClue());
    }
    const size_t present = data.size() - pos - kFrameHeaderLen;
    if (open_stream == 0 && t != kFrameHeaders) {
      if (present < n) return NeedAtLeast(static_cast<int64_t>(pos + 9 + n));
      pos += kFrameHeaderLen + n;
      continue;
    }
    open_stream = stream;
    // r and e bound the header fragment inside the payload. With n = 20, 4 bytes of padding and
    // the priority flag, r = 6 and e = 16, which leaves ten bytes.
    size_t r = 0, e = n;
    const uint8_t* payload = data.data() + pos + kFrameHeaderLen;
    if (t == kFrameHeaders) {
      if (f & kFlagPadded) {
        if (n == 0) return Final(ErrNoClue());
        if (present < 1) return NeedAtLeast(static_cast<int64_t>(pos + 10));
        const size_t pad = payload[0];
        if (pad >= n) return Final(ErrNoClue());
        r = 1;
        e = n - pad;
      }
      if (f & kFlagPriority) {
        if (e < r + 5) return Final(ErrNoClue());
        r += 5;
      }
    }
    // The part that is present is decoded even if the frame is incomplete, so a name near its
    // start is found early.
    const size_t a = std::min(e, present);
    if (r < a) {
      bool ok = Inflate(inf.get(), {payload + r, a - r}, authority, host, has_authority, has_host);
      if (has_authority) return ParseHost(authority);
      if (has_host) return ParseHost(host);
      if (!ok) return Final(ErrNoClue());
    }
    if ((f & kFlagEndHeaders) && (r == e || e == a)) return Final(ErrNoClue());
    if (present < n) {
      // If the fragment is not reached yet, ask for its first byte: 9 header bytes, r and one
      // more. Otherwise ask for one more fragment byte, or for the rest of the padding.
      if (r > present) return NeedAtLeast(static_cast<int64_t>(pos + r + 10));
      if (a < e) return NeedAtLeast(static_cast<int64_t>(data.size() + 1));
      return NeedAtLeast(static_cast<int64_t>(pos + 9 + n));
    }
    if (f & kFlagEndHeaders) open_stream = 0;
    pos += kFrameHeaderLen + n;
  }
}

}  // namespace

SniffResult SniffHTTP(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // "P" could begin the preface or POST, so it waits for a second byte; "PO" then goes to the
  // HTTP/1 path.
  if (text.size() < kPreface.size()) {
    if (kPreface.starts_with(text)) return NeedAtLeast(static_cast<int64_t>(text.size() + 1));
    return SniffHTTP1(text);
  }
  if (text.starts_with(kPreface)) return SniffHTTP2(data);
  return SniffHTTP1(text);
}

}  // namespace orvane::component::sniffer
