/*
 * Finds the server name in the first bytes of a TLS connection without decrypting or consuming
 * them. SniffTLS walks the records, joins their handshake fragments and hands the bytes gathered
 * so far to ReadClientHello, which restarts from the beginning on each call. An answer is a host,
 * a final error, or the number of bytes needed; SniffTLS turns a need counted in message bytes
 * into one counted in stream bytes.
 */
#include <algorithm>

#include "common/bytes/endian.h"
#include "component/sniffer/sniffer.h"

namespace orvane::component::sniffer {

namespace {

constexpr uint8_t kContentHandshake = 22;
constexpr size_t kRecordHeaderLen = 5;
constexpr size_t kMaxRecordLen = 16384;

}  // namespace

SniffResult ReadClientHello(std::span<const uint8_t> data) {
  size_t l = data.size();
  if (l == 0) return NeedAtLeast(1);
  // Tested before the length, so that one byte is enough to refuse another message type.
  if (data[0] != 1) return Final(ErrNotClientHello());
  if (l < 4) return NeedAtLeast(4);
  const size_t m = 4 + ((size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3]);
  // Bytes after the message belong to something else and must not be parsed as part of it.
  if (l > m) l = m;
  // 0: inside the message and present; 1: beyond the message; 2: need more.
  auto check = [&](size_t p) { return p > m ? 1 : l < p ? 2 : 0; };
#define CHECK(p)                                     \
  do {                                               \
    switch (check(p)) {                              \
      case 1:                                        \
        return Final(ErrNotClientHello());           \
      case 2:                                        \
        return NeedAtLeast(static_cast<int64_t>(p)); \
    }                                                \
  } while (0)
  // 39 = 4 header bytes, 2 of version, 32 of random and 1 for the session id length, which is read
  // at offset 38.
  CHECK(39);
  const size_t s = data[38];
  if (s > 32) return Final(ErrNotClientHello());
  CHECK(39 + s);
  CHECK(41 + s);
  const size_t c = bytes::LoadBE16(data.data() + 39 + s);
  if (c % 2 == 1) return Final(ErrNotClientHello());
  CHECK(41 + s + c);
  CHECK(42 + s + c);
  const size_t cm = data[41 + s + c];
  const size_t x = 42 + s + c + cm;
  CHECK(x);
  if (x == m) return Final(ErrNotClientHello());
  CHECK(x + 2);
  const size_t xe = x + 2 + bytes::LoadBE16(data.data() + x);
  // The extension block must end exactly where the message does.
  if (xe != m) return Final(ErrNotClientHello());
  size_t p = x + 2;
  for (;;) {
    if (p >= xe) return Final(ErrNotTLSHeader());
    CHECK(p + 4);
    const uint32_t t = bytes::LoadBE16(data.data() + p);
    const size_t n = bytes::LoadBE16(data.data() + p + 2);
    const size_t q = p + 4 + n;
    if (q > xe) return Final(ErrNotClientHello());
    if (t == 0) {
      if (n < 2) return Final(ErrNotClientHello());
      CHECK(p + 6);
      const size_t list_end = p + 6 + bytes::LoadBE16(data.data() + p + 4);
      if (list_end != q) return Final(ErrNotClientHello());
      size_t e = p + 6;
      while (e < list_end) {
        CHECK(e + 3);
        const uint8_t name_type = data[e];
        const size_t name_len = bytes::LoadBE16(data.data() + e + 1);
        const size_t entry_end = e + 3 + name_len;
        if (entry_end > list_end) return Final(ErrNotClientHello());
        // Bounds were checked against the list; this one is about bytes that have not arrived yet.
        if (entry_end > l) return NeedAtLeast(static_cast<int64_t>(entry_end));
        if (name_type == 0) {
          std::string name(reinterpret_cast<const char*>(data.data() + e + 3), name_len);
          if (!name.empty() && name.back() == '.') return Final(ErrNotClientHello());
          return Host(std::move(name));
        }
        e = entry_end;
      }
      p = q;
      continue;
    }
    if (q == xe) return Final(ErrNotTLSHeader());
    if (l < q) return NeedAtLeast(static_cast<int64_t>(q));
    p = q;
  }
#undef CHECK
}

SniffResult SniffTLS(std::span<const uint8_t> data) {
  size_t pos = 0;
  std::span<const uint8_t> h;   // the handshake bytes so far
  std::vector<uint8_t> joined;  // used once a second record adds to the first
  for (;;) {
    // The subtraction cannot wrap: pos moves on only after a record is complete, so it is at most
    // data.size().
    if (data.size() - pos < kRecordHeaderLen) return NeedAtLeast(static_cast<int64_t>(pos + 5));
    if (data[pos] != kContentHandshake || data[pos + 1] != 3) return Final(ErrNotTLSHeader());
    const size_t r = bytes::LoadBE16(data.data() + pos + 3);
    if (r > kMaxRecordLen) return Final(ErrNotTLSHeader());
    if (r == 0) return Final(ErrNotClientHello());
    const size_t d = pos + kRecordHeaderLen + r;
    const size_t e = std::min(d, data.size());
    auto fragment = data.subspan(pos + kRecordHeaderLen, e - pos - kRecordHeaderLen);
    if (pos == 0) {
      h = fragment;
    } else {
      if (joined.empty()) joined.assign(h.begin(), h.end());
      joined.insert(joined.end(), fragment.begin(), fragment.end());
      // Taken again after each insert, because the vector may have moved its storage.
      h = joined;
    }
    SniffResult res = ReadClientHello(h);
    if (res.Ok() || res.need == 0) return res;
    const size_t k = static_cast<size_t>(res.need);
    // Asks for what the message lacks, but not past this record, as a header follows there. With
    // 20 bytes of a 60-byte record and a message need of 39, this is 20 + min(45, 39 - 15) = 44.
    if (e < d) return NeedAtLeast(static_cast<int64_t>(e + std::min(d - e, k - h.size())));
    pos = d;
  }
}

}  // namespace orvane::component::sniffer
