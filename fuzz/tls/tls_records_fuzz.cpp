// What a TLS 1.3 stream's own record reader makes of a peer's bytes after the handshake. Even
// first byte: the rest is fed as received bytes (headers, lengths, tags of anyone's making). Odd:
// the rest describes records (inner type, padding, content) that a writer under the same secret
// seals, so the reader gets past the tag to the inner content type, the padding, post-handshake
// messages split across records, key updates and alerts. None may crash, overrun or loop; a
// record not yet whole is never opened, and the application data that comes out is exactly what
// was sealed as application data, in order, until the first failure.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "component/tls/record.h"

namespace rec = orvane::component::tls::record;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Keyed(rec::TrafficKey& k, rec::Suite s, bool seal) {
  rec::Secret secret;
  secret.len = rec::HashLen(s);
  std::memset(secret.bytes.data(), 0x5a, secret.len);
  Check(bool(k.Init(s, seal, secret, 3)));
}

// Opens everything in `wire` with out buffers of out_size; the application data delivered.
std::vector<uint8_t> Drain(rec::Reader& r, std::vector<uint8_t>& wire, size_t out_size) {
  std::vector<uint8_t> data, out(out_size);
  size_t at = 0;
  while (at < wire.size()) {
    std::span<uint8_t> in(wire.data() + at, wire.size() - at);
    // A record not whole yet is left alone.
    if (in.size() >= rec::kHeader) {
      const size_t whole = rec::kHeader + (size_t{in[3]} << 8 | in[4]);
      if (whole > in.size() && in[0] == rec::kApplicationData && whole <= rec::kHeader + rec::kMaxCiphertext &&
          whole >= rec::kHeader + rec::kTag) {
        auto part = r.Next(in, out);
        Check(part.has_value() && part->consumed == 0);
        break;
      }
    }
    auto n = r.Next(in, out);
    if (!n) break;
    if (n->consumed == 0) break;
    Check(n->consumed <= in.size());
    if (!n->data.empty()) {
      const uint8_t* base = n->in_place ? in.data() : out.data();
      const size_t room = n->in_place ? n->consumed : out.size();
      Check(n->data.data() >= base && n->data.data() + n->data.size() <= base + room);
      data.insert(data.end(), n->data.begin(), n->data.end());
    }
    at += n->consumed;
    if (r.closed()) break;
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const rec::Suite suite = static_cast<rec::Suite>(data[1] % 3);
  const size_t out_size = size > 2 ? size_t{data[2]} * 97 : 0;  // 0 .. 24735: in place and not
  rec::Reader reader(data[0] & 2);
  Keyed(reader.key(), suite, false);
  if ((data[0] & 1) == 0) {
    std::vector<uint8_t> wire(data + 2, data + size);
    (void)Drain(reader, wire, out_size);
    return 0;
  }
  // Records: [inner type][padding][length hi][length lo][content...], sealed in turn.
  rec::TrafficKey writer;
  Keyed(writer, suite, true);
  // The writer never moves its key on: after a key update the reader takes, every record fails,
  // so what comes out is always a prefix of the data sealed.
  std::vector<uint8_t> wire, want;
  size_t i = 3;
  while (i + 4 <= size) {
    const uint8_t type = data[i];
    const size_t pad = data[i + 1] % 64;
    size_t len = size_t{data[i + 2]} << 8 | data[i + 3];
    i += 4;
    len = std::min(len, size - i);
    std::vector<uint8_t> inner(data + i, data + i + len);
    i += len;
    // Type 0 is padding: such a record would hide its own content type.
    if (type == 0 || inner.size() + pad > rec::kMaxPlaintext) continue;
    if (type == rec::kApplicationData) want.insert(want.end(), inner.begin(), inner.end());
    uint8_t seal_type = type;
    if (pad > 0) {
      inner.push_back(type);
      inner.resize(inner.size() + pad - 1, 0);
      seal_type = 0;
    }
    const size_t at = wire.size();
    wire.resize(at + rec::SealedSize(inner.size()));
    Check(writer.Seal(seal_type, inner, wire.data() + at));
  }
  const std::vector<uint8_t> got = Drain(reader, wire, out_size);
  // A record with a bad inner type, an alert, a close or a key update ends it early.
  Check(got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin()));
  return 0;
}
