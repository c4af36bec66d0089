/*
 * Compresses and restores HTTP header fields with QPACK (RFC 9204), using a fixed static table and
 * a dynamic table that both ends keep in step. The encoder inserts fields into its table, queues
 * the matching instructions in out_ for the encoder stream and returns a section that refers to
 * entries by index. The decoder replays those instructions with Apply, resolves sections in Decode
 * and queues acknowledgements in its own out_. These come back through OnDecoderStream and tell
 * the encoder which entries have arrived and which sections no longer hold references. Absolute
 * indexes count insertions from the start and survive eviction; the wire carries indexes relative
 * to the insert count or to a section's base.
 */
#include "transport/http3/qpack/qpack.h"

#include <algorithm>
#include <array>
#include <limits>

namespace orvane::transport::http3::qpack {

namespace {

// Serves as "no entry is protected" for keep_from, as the start value when searching for a
// minimum, and as the upper bound in overflow checks.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The position in this array is the index on the wire, so the order is fixed by the standard:
// {":method", "GET"} is 17. Entries with one name are not all adjacent; ":status" appears in two
// runs.
const Field kStatic[] = {
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
};
static_assert(std::size(kStatic) == 99);

// The code sits in the low bits of the word, with its first transmitted bit at position bits - 1.
struct Code {
  uint32_t code;
  int bits;
};
// Indexed by byte value, with the end-of-string symbol (EOS) last at 256.
const Code kHuffman[257] = {
#include "transport/http3/qpack/huffman_table.inc"
};

// The decoding tree of the Huffman code: node 0 is the root; a leaf holds its symbol.
struct HuffmanTree {
  // -1 in child means that no code continues with that bit; -1 in symbol marks an inner node.
  struct Node {
    int child[2] = {-1, -1};
    int symbol = -1;
  };
  std::vector<Node> nodes;
  HuffmanTree() {
    nodes.emplace_back();
    for (int s = 0; s < 257; ++s) {
      int n = 0;
      // Walks from the first transmitted bit down to bit 0 and creates the nodes that are not
      // there yet.
      for (int i = kHuffman[s].bits - 1; i >= 0; --i) {
        int bit = (kHuffman[s].code >> i) & 1;
        if (nodes[n].child[bit] < 0) {
          // The size before emplace_back is the index of the node about to be added. Links are
          // indexes because a growing vector moves its nodes.
          nodes[n].child[bit] = static_cast<int>(nodes.size());
          nodes.emplace_back();
        }
        n = nodes[n].child[bit];
      }
      nodes[n].symbol = s;
    }
  }
};
// Built on first use; the initialisation of a function-local static is thread-safe.
const HuffmanTree& Tree() {
  static const HuffmanTree t;
  return t;
}

Error Malformed(const char* what) { return Errorf("qpack: %s", what); }

// A string literal at in[*pos] with a length prefix of prefix_bits bits and the Huffman flag above.
std::optional<Result<std::string>> ReadString(std::span<const uint8_t> in, size_t* pos,
                                              int prefix_bits) {
  // The outer nullopt means that the input ends too early, while an inner error means that the
  // bytes are invalid. Callers test both, in that order, and *pos moves only once the whole string
  // is there.
  if (*pos >= in.size()) return std::nullopt;
  // The flag is the bit right above the length prefix: 0x80 for 7 bits, 0x20 for 5, 0x08 for 3.
  const bool huffman = in[*pos] & (1u << prefix_bits);
  size_t p = *pos;
  bool overflow = false;
  auto len = ReadInt(in, &p, prefix_bits, &overflow);
  if (overflow) return Result<std::string>(Fail(Malformed("integer overflow")));
  if (!len) return std::nullopt;
  // Written as a subtraction because p + *len could wrap for a huge length; p is at most in.size()
  // after ReadInt.
  if (*len > in.size() - p) return std::nullopt;
  auto body = in.subspan(p, *len);
  *pos = p + *len;
  if (huffman) return HuffmanDecode(body);
  return Result<std::string>(std::string(body.begin(), body.end()));
}

}  // namespace

// An entry matching name and value wins over a match on the name alone, for which the first one is
// returned. ":status" with "404" gives 27 and exact; ":method" with "PATCH" gives 15 and not
// exact.
std::optional<uint64_t> FindStatic(std::string_view name, std::string_view value, bool* exact) {
  std::optional<uint64_t> by_name;
  for (uint64_t i = 0; i < std::size(kStatic); ++i) {
    if (kStatic[i].name != name) continue;
    if (kStatic[i].value == value) {
      *exact = true;
      return i;
    }
    if (!by_name) by_name = i;
  }
  *exact = false;
  return by_name;
}

// Writes a prefix integer: a value below the mask fits in the first byte beside the flag bits of
// first. Otherwise the prefix is filled with ones and the rest follows in 7-bit groups, lowest
// first. With 6 bits, 200 leaves 200 - 63 = 137, written as 0x3f 0x89 0x01; 63 itself becomes 0x3f
// 0x00.
void AppendInt(Bytes& out, uint8_t first, int prefix_bits, uint64_t v) {
  const uint64_t mask = (uint64_t{1} << prefix_bits) - 1;
  if (v < mask) {
    out.push_back(static_cast<uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | mask));
  v -= mask;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reverses AppendInt: 0x3f 0x89 0x01 with 6 bits is 63 + 9 + (1 << 7) = 200. nullopt means
// truncated input unless *overflow is set, and *pos moves only on success, so a caller can retry
// from the same byte when more has arrived.
std::optional<uint64_t> ReadInt(std::span<const uint8_t> in, size_t* pos, int prefix_bits,
                                bool* overflow) {
  *overflow = false;
  size_t p = *pos;
  if (p >= in.size()) return std::nullopt;
  const uint64_t mask = (uint64_t{1} << prefix_bits) - 1;
  uint64_t v = in[p++] & mask;
  if (v < mask) {
    *pos = p;
    return v;
  }
  for (int shift = 0;; shift += 7) {
    if (p >= in.size()) return std::nullopt;
    const uint8_t b = in[p++];
    if (shift > 56) {  // a ninth continuation byte: beyond what the values may be
      *overflow = true;
      return std::nullopt;
    }
    // Cannot wrap: v is at most 2^62 before the addition, and seven bits shifted by at most 56
    // stay below 2^63.
    v += uint64_t{b & 0x7fu} << shift;
    if (v > (uint64_t{1} << 62)) {
      *overflow = true;
      return std::nullopt;
    }
    if (!(b & 0x80)) break;
  }
  *pos = p;
  return v;
}

// Writes the bytes as they are. The Huffman flag is part of first, and the callers below leave it
// clear.
void AppendString(Bytes& out, uint8_t first, int prefix_bits, std::string_view s) {
  AppendInt(out, first, prefix_bits, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Collects codes in acc and emits each full byte. Fewer than 8 bits are left over between symbols,
// so the next code fits easily into 64 bits.
Bytes HuffmanEncode(std::string_view s) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << kHuffman[c].bits) | kHuffman[c].code;
    bits += kHuffman[c].bits;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    // Clears the bits already written, which would otherwise pile up above the pending ones.
    acc &= (uint64_t{1} << bits) - 1;
  }
  // The last byte is filled up with ones, as HuffmanDecode demands. With 3 bits left, acc moves up
  // by 5 and 0xff >> 3 fills the low five.
  if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (8 - bits)) | (0xff >> bits)));
  return out;
}

// Follows the tree one bit at a time and returns to the root after each symbol. Empty input gives
// an empty string.
Result<std::string> HuffmanDecode(std::span<const uint8_t> in) {
  const auto& t = Tree();
  std::string out;
  int node = 0;
  int pad_bits = 0;     // bits read since the last symbol
  bool pad_ones = true;  // and whether all were ones
  for (uint8_t byte : in) {
    for (int i = 7; i >= 0; --i) {
      const int bit = (byte >> i) & 1;
      node = t.nodes[node].child[bit];
      if (node < 0) return Fail(Malformed("invalid huffman code"));
      ++pad_bits;
      pad_ones = pad_ones && bit;
      const int sym = t.nodes[node].symbol;
      if (sym >= 0) {
        // EOS is only allowed as the source of padding bits, so its complete code is an error.
        if (sym == 256) return Fail(Malformed("huffman EOS in string"));
        out.push_back(static_cast<char>(sym));
        node = 0;
        pad_bits = 0;
        pad_ones = true;
      }
    }
  }
  // Whatever follows the last symbol must be padding: at most 7 bits, all ones. A cut-off code
  // with a zero in it, or a whole byte of padding, is refused.
  if (pad_bits > 7 || !pad_ones) return Fail(Malformed("invalid huffman padding"));
  return out;
}

namespace wire {
// Each writer here sets the leading bits that name the instruction and leaves the rest of the byte
// as the integer prefix. Decoder::Apply, Decoder::Decode and Encoder::OnDecoderStream test the
// same bits, so both sides have to change together.
void SetCapacity(Bytes& out, uint64_t capacity) { AppendInt(out, 0x20, 5, capacity); }
// 0x40 within the first byte selects the static table. A dynamic index is relative, with 0 for the
// newest entry.
void InsertWithNameRef(Bytes& out, bool is_static, uint64_t index, std::string_view value) {
  AppendInt(out, is_static ? 0xc0 : 0x80, 6, index);
  AppendString(out, 0x00, 7, value);
}
void InsertWithLiteralName(Bytes& out, std::string_view name, std::string_view value) {
  AppendString(out, 0x40, 5, name);
  AppendString(out, 0x00, 7, value);
}
void Duplicate(Bytes& out, uint64_t relative_index) { AppendInt(out, 0x00, 5, relative_index); }
void SectionAck(Bytes& out, uint64_t stream_id) { AppendInt(out, 0x80, 7, stream_id); }
void StreamCancellation(Bytes& out, uint64_t stream_id) { AppendInt(out, 0x40, 6, stream_id); }
void InsertCountIncrement(Bytes& out, uint64_t increment) { AppendInt(out, 0x00, 6, increment); }
void SectionPrefix(Bytes& out, uint64_t required_insert_count, uint64_t base,
                   uint64_t max_entries) {
  // The count is sent modulo twice max_entries, plus one, because 0 stands for "no dynamic
  // references". With 128 entries, 300 becomes 300 % 256 + 1 = 45. max_entries must not be 0 when
  // the count is nonzero.
  const uint64_t enc =
      required_insert_count == 0 ? 0 : required_insert_count % (2 * max_entries) + 1;
  AppendInt(out, 0x00, 8, enc);
  // The base goes out as a distance from the count, with 0x80 as the sign. Count 300 and base 305
  // give 5; base 298 gives 0x80 | 1, since a distance of zero needs no negative form.
  if (base >= required_insert_count) {
    AppendInt(out, 0x00, 7, base - required_insert_count);
  } else {
    AppendInt(out, 0x80, 7, required_insert_count - base - 1);
  }
}
void Indexed(Bytes& out, bool is_static, uint64_t index) {
  AppendInt(out, is_static ? 0xc0 : 0x80, 6, index);
}
// Counts upward from the base: index 0 is the first entry inserted after the base was fixed.
void IndexedPostBase(Bytes& out, uint64_t index) { AppendInt(out, 0x10, 4, index); }
// never_index sets 0x20, which tells intermediaries to keep the field a literal when they encode
// it again.
void LiteralWithNameRef(Bytes& out, bool is_static, uint64_t index, std::string_view value,
                        bool never_index) {
  AppendInt(out, static_cast<uint8_t>(0x40 | (never_index ? 0x20 : 0) | (is_static ? 0x10 : 0)),
            4, index);
  AppendString(out, 0x00, 7, value);
}
void LiteralWithPostBaseNameRef(Bytes& out, uint64_t index, std::string_view value) {
  AppendInt(out, 0x00, 3, index);
  AppendString(out, 0x00, 7, value);
}
void LiteralWithLiteralName(Bytes& out, std::string_view name, std::string_view value,
                            bool never_index) {
  AppendString(out, static_cast<uint8_t>(0x20 | (never_index ? 0x10 : 0)), 3, name);
  AppendString(out, 0x00, 7, value);
}
}  // namespace wire

// DynamicTable

const Field* DynamicTable::Get(uint64_t absolute) const {
  // Indexes below dropped_ have been evicted and those from InsertCount() on do not exist yet;
  // both give nullptr.
  if (absolute < dropped_ || absolute >= InsertCount()) return nullptr;
  return &entries_[absolute - dropped_];
}

// Plays through the eviction, oldest entry first, without touching the table. With capacity 100
// and two entries of 45, a new one of 40 needs the first to go (45 + 40 = 85), which is allowed
// only if its absolute index is below keep_from.
bool DynamicTable::CanInsert(uint64_t size, uint64_t keep_from) const {
  if (size > capacity_) return false;
  uint64_t have = size_;
  uint64_t abs = dropped_;
  for (const auto& e : entries_) {
    if (have + size <= capacity_) return true;
    if (abs >= keep_from) return false;
    have -= EntrySize(e.name, e.value);
    ++abs;
  }
  // Reached when every entry would have to go, and also for an empty table.
  return have + size <= capacity_;
}

void DynamicTable::Evict(uint64_t to_size) {
  while (size_ > to_size && !entries_.empty()) {
    size_ -= EntrySize(entries_.front().name, entries_.front().value);
    entries_.pop_front();
    // Counting the dropped entries keeps the absolute indexes of the remaining ones unchanged.
    ++dropped_;
  }
}

bool DynamicTable::Insert(Field f, uint64_t keep_from) {
  const uint64_t size = EntrySize(f.name, f.value);
  if (!CanInsert(size, keep_from)) return false;
  // Does not underflow, because CanInsert has refused any size above capacity_.
  Evict(capacity_ - size);
  size_ += size;
  entries_.push_back(std::move(f));
  return true;
}

bool DynamicTable::SetCapacity(uint64_t capacity, uint64_t keep_from) {
  // Entries beyond the new capacity must all be evictable.
  uint64_t have = size_;
  // A dry run like the one in CanInsert, done first so that a refusal leaves both the capacity and
  // the entries as they were.
  uint64_t abs = dropped_;
  for (const auto& e : entries_) {
    if (have <= capacity) break;
    if (abs >= keep_from) return false;
    have -= EntrySize(e.name, e.value);
    ++abs;
  }
  capacity_ = capacity;
  Evict(capacity);
  return true;
}

// Decoder

Status Decoder::OnEncoderStream(std::span<const uint8_t> in) {
  // Instructions can be split anywhere between calls, so the new bytes join the unfinished tail of
  // the last call.
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t pos = 0;
  for (;;) {
    bool incomplete = false;
    // Apply works on a copy of the position, so that an incomplete instruction is read again from
    // its first byte.
    size_t at = pos;
    auto s = Apply(pending_, &at, &incomplete);
    if (!s) return s;
    if (incomplete) break;
    pos = at;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  // A hostile peer must not make us hold an unbounded partial instruction.
  if (pending_.size() > max_capacity_ + 64 && pending_.size() > 4096) {
    // Both limits have to be exceeded: with a maximum capacity of 0, up to 4096 bytes may still
    // wait here.
    return Fail(Malformed("encoder instruction too large"));
  }
  return {};
}

// Carries out one instruction, chosen by its highest set bit. The table is changed only after all
// operands have been read, so running out of input has no side effects.
Status Decoder::Apply(const std::vector<uint8_t>& buf, size_t* pos, bool* incomplete) {
  std::span<const uint8_t> in(buf);
  if (*pos >= in.size()) {
    *incomplete = true;
    return {};
  }
  const uint8_t b = in[*pos];
  size_t p = *pos;
  bool overflow = false;
  // Tells the two meanings of an empty ReadInt apart by the overflow flag. ReadString reports an
  // overflow as its inner error, so its empty result leads to the incomplete case.
  auto need_more = [&]() -> Status {
    if (overflow) return Fail(Malformed("integer overflow"));
    *incomplete = true;
    return {};
  };
  if (b & 0x80) {  // Insert With Name Reference
    const bool is_static = b & 0x40;
    auto idx = ReadInt(in, &p, 6, &overflow);
    if (!idx) return need_more();
    auto value = ReadString(in, &p, 7);
    if (!value) return need_more();
    if (!*value) return Fail(value->error());
    std::string name;
    if (is_static) {
      if (*idx >= std::size(kStatic)) return Fail(Malformed("static index out of range"));
      name = kStatic[*idx].name;
    } else {
      // Checked before the subtraction below, which would wrap otherwise. With 10 insertions,
      // relative index 2 is absolute index 10 - 1 - 2 = 7.
      if (*idx >= table_.InsertCount()) return Fail(Malformed("dynamic index out of range"));
      const Field* f = table_.Get(table_.InsertCount() - 1 - *idx);
      if (!f) return Fail(Malformed("dynamic entry evicted"));
      name = f->name;
    }
    // The decoder protects no entries; which ones may be evicted is for the encoder to watch.
    if (!table_.Insert({std::move(name), std::move(**value)}, kNoLimit)) {
      return Fail(Malformed("entry exceeds table capacity"));
    }
  } else if (b & 0x40) {  // Insert With Literal Name
    auto name = ReadString(in, &p, 5);
    if (!name) return need_more();
    if (!*name) return Fail(name->error());
    auto value = ReadString(in, &p, 7);
    if (!value) return need_more();
    if (!*value) return Fail(value->error());
    if (!table_.Insert({std::move(**name), std::move(**value)}, kNoLimit)) {
      return Fail(Malformed("entry exceeds table capacity"));
    }
  } else if (b & 0x20) {  // Set Dynamic Table Capacity
    auto cap = ReadInt(in, &p, 5, &overflow);
    if (!cap) return need_more();
    if (*cap > max_capacity_) return Fail(Malformed("capacity above the announced maximum"));
    // The result can be ignored: with kNoLimit no entry is protected, so the change is not
    // refused.
    table_.SetCapacity(*cap, kNoLimit);
  } else {  // Duplicate
    auto idx = ReadInt(in, &p, 5, &overflow);
    if (!idx) return need_more();
    if (*idx >= table_.InsertCount()) return Fail(Malformed("dynamic index out of range"));
    const Field* f = table_.Get(table_.InsertCount() - 1 - *idx);
    if (!f) return Fail(Malformed("dynamic entry evicted"));
    // The insertion may evict the very entry being duplicated, so it works on a copy.
    Field copy = *f;
    if (!table_.Insert(std::move(copy), kNoLimit)) {
      return Fail(Malformed("entry exceeds table capacity"));
    }
  }
  *pos = p;
  return {};
}

// Undoes the modulo of SectionPrefix by choosing the candidate that fits the current insert count.
// With 128 max entries, 500 insertions and an encoded 245, the first candidate is 512 + 244 = 756;
// that is above 500 + 128, so one range of 256 comes off and 500 remains.
Result<uint64_t> Decoder::RequiredInsertCount(std::span<const uint8_t> section) const {
  size_t p = 0;
  bool overflow = false;
  auto enc = ReadInt(section, &p, 8, &overflow);
  if (!enc) return Fail(Malformed("truncated section prefix"));
  if (*enc == 0) return uint64_t{0};
  const uint64_t max_entries = MaxEntries();
  const uint64_t full_range = 2 * max_entries;
  // Also catches a table of zero entries, where full_range is 0 and the division below would be by
  // zero.
  if (*enc > full_range) return Fail(Malformed("invalid required insert count"));
  const uint64_t max_value = table_.InsertCount() + max_entries;
  const uint64_t max_wrapped = (max_value / full_range) * full_range;
  uint64_t ric = max_wrapped + *enc - 1;
  if (ric > max_value) {
    if (ric <= full_range) return Fail(Malformed("invalid required insert count"));
    ric -= full_range;
  }
  if (ric == 0) return Fail(Malformed("invalid required insert count"));
  return ric;
}

Result<Fields> Decoder::Decode(uint64_t stream_id, std::span<const uint8_t> section) {
  auto ric = RequiredInsertCount(section);
  if (!ric) return Fail(ric.error());
  // Decode does not wait for missing insertions, so a caller has to hold a blocked section back
  // and try again later.
  if (Blocked(*ric)) return Fail(Malformed("section is blocked"));
  size_t p = 0;
  bool overflow = false;
  // Only moves p past the count, which RequiredInsertCount has already parsed successfully.
  ReadInt(section, &p, 8, &overflow);
  if (p >= section.size()) return Fail(Malformed("truncated section prefix"));
  const bool sign = section[p] & 0x80;
  auto delta = ReadInt(section, &p, 7, &overflow);
  if (!delta) return Fail(Malformed("truncated section prefix"));
  uint64_t base;
  if (!sign) {
    if (*delta > kNoLimit - *ric) return Fail(Malformed("invalid base"));
    base = *ric + *delta;
  } else {
    // The base may not fall below zero. Count 300 with a negative delta of 1 gives 300 - 1 - 1 =
    // 298.
    if (*delta + 1 > *ric) return Fail(Malformed("invalid base"));
    base = *ric - *delta - 1;
  }
  // An entry at or above the announced count is refused even if the table already holds it.
  auto dynamic = [&](uint64_t abs) -> const Field* {
    if (abs >= *ric) return nullptr;
    return table_.Get(abs);
  };
  Fields out;
  uint64_t total = 0;
  // Returns false once the total passes the limit. The loop then breaks, and the test after it
  // turns the same total into the error.
  auto add = [&](std::string name, std::string value) -> bool {
    total += EntrySize(name, value);
    if (total > max_section_size_) return false;
    out.push_back({std::move(name), std::move(value)});
    return true;
  };
  while (p < section.size()) {
    const uint8_t b = section[p];
    std::optional<uint64_t> idx;
    if (b & 0x80) {  // Indexed Field Line
      const bool is_static = b & 0x40;
      idx = ReadInt(section, &p, 6, &overflow);
      if (!idx) return Fail(Malformed("truncated field line"));
      if (is_static) {
        if (*idx >= std::size(kStatic)) return Fail(Malformed("static index out of range"));
        if (!add(kStatic[*idx].name, kStatic[*idx].value)) break;
      } else {
        // Must come before the subtraction: an index equal to base would wrap around.
        if (*idx >= base) return Fail(Malformed("dynamic index out of range"));
        const Field* f = dynamic(base - 1 - *idx);
        if (!f) return Fail(Malformed("dynamic index out of range"));
        if (!add(f->name, f->value)) break;
      }
    } else if (b & 0x40) {  // Literal Field Line With Name Reference
      const bool is_static = b & 0x10;
      idx = ReadInt(section, &p, 4, &overflow);
      if (!idx) return Fail(Malformed("truncated field line"));
      auto value = ReadString(section, &p, 7);
      if (!value) return Fail(Malformed("truncated field line"));
      if (!*value) return Fail(value->error());
      std::string name;
      if (is_static) {
        if (*idx >= std::size(kStatic)) return Fail(Malformed("static index out of range"));
        name = kStatic[*idx].name;
      } else {
        if (*idx >= base) return Fail(Malformed("dynamic index out of range"));
        const Field* f = dynamic(base - 1 - *idx);
        if (!f) return Fail(Malformed("dynamic index out of range"));
        name = f->name;
      }
      if (!add(std::move(name), std::move(**value))) break;
    } else if (b & 0x20) {  // Literal Field Line With Literal Name
      auto name = ReadString(section, &p, 3);
      if (!name) return Fail(Malformed("truncated field line"));
      if (!*name) return Fail(name->error());
      auto value = ReadString(section, &p, 7);
      if (!value) return Fail(Malformed("truncated field line"));
      if (!*value) return Fail(value->error());
      if (!add(std::move(**name), std::move(**value))) break;
    } else if (b & 0x10) {  // Indexed Field Line With Post-Base Index
      idx = ReadInt(section, &p, 4, &overflow);
      if (!idx) return Fail(Malformed("truncated field line"));
      // Keeps base + *idx from wrapping to a small, valid-looking index.
      if (*idx > kNoLimit - base) return Fail(Malformed("dynamic index out of range"));
      const Field* f = dynamic(base + *idx);
      if (!f) return Fail(Malformed("dynamic index out of range"));
      if (!add(f->name, f->value)) break;
    } else {  // Literal Field Line With Post-Base Name Reference
      idx = ReadInt(section, &p, 3, &overflow);
      if (!idx) return Fail(Malformed("truncated field line"));
      auto value = ReadString(section, &p, 7);
      if (!value) return Fail(Malformed("truncated field line"));
      if (!*value) return Fail(value->error());
      if (*idx > kNoLimit - base) return Fail(Malformed("dynamic index out of range"));
      const Field* f = dynamic(base + *idx);
      if (!f) return Fail(Malformed("dynamic index out of range"));
      if (!add(f->name, std::move(**value))) break;
    }
  }
  if (total > max_section_size_) return Fail(Malformed("field section too large"));
  // Only sections that refer to the dynamic table are acknowledged, matching the encoder, which
  // records only those. Raising acked_ keeps the next insert count increment from reporting the
  // same insertions twice.
  if (*ric > 0) {
    wire::SectionAck(out_, stream_id);
    acked_ = std::max(acked_, *ric);
  }
  return out;
}

void Decoder::CancelStream(uint64_t stream_id) {
  if (max_capacity_ == 0) return;  // without a dynamic table nothing is tracked (RFC 9204 4.4.2)
  wire::StreamCancellation(out_, stream_id);
}

Bytes Decoder::TakeDecoderStream() {
  // Reports the insertions that no acknowledgement has covered: with 10 insertions and acked_ at
  // 7, the increment is 3. It has to follow the queued acknowledgements, since the peer adds it to
  // the count they have raised.
  if (table_.InsertCount() > acked_) {
    wire::InsertCountIncrement(out_, table_.InsertCount() - acked_);
    acked_ = table_.InsertCount();
  }
  Bytes b;
  b.swap(out_);
  return b;
}

// Encoder

void Encoder::SetPeerSettings(uint64_t max_table_capacity, uint64_t blocked_streams) {
  peer_max_capacity_ = max_table_capacity;
  peer_blocked_ = blocked_streams;
  // Uses the smaller of our own wish and the peer's limit. The instruction is queued only if our
  // table accepted the change, so both tables keep the same capacity.
  const uint64_t cap = std::min(want_capacity_, max_table_capacity);
  if (cap > 0 && table_.SetCapacity(cap, KeepFrom())) wire::SetCapacity(out_, cap);
}

// Finds the lowest absolute index that an unacknowledged section refers to. Entries from there on
// must stay; with nothing outstanding the result is kNoLimit.
uint64_t Encoder::KeepFrom() const {
  uint64_t keep = kNoLimit;
  for (const auto& [id, secs] : outstanding_) {
    for (const auto& s : secs) keep = std::min(keep, s.min_ref);
  }
  return keep;
}

// True if the peer may still be waiting for insertions that a section of this stream needs.
bool Encoder::StreamBlocking(uint64_t stream_id) const {
  auto it = outstanding_.find(stream_id);
  if (it == outstanding_.end()) return false;
  for (const auto& s : it->second) {
    if (s.required > known_received_) return true;
  }
  return false;
}

// Counts streams, not sections, as the peer's limit does; hence the break after the first hit.
size_t Encoder::BlockingStreams() const {
  size_t n = 0;
  for (const auto& [id, secs] : outstanding_) {
    for (const auto& s : secs) {
      if (s.required > known_received_) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// Searches from the newest entry to the oldest. An exact match ends the search at once, while a
// match on the name alone is kept in case nothing better turns up.
std::optional<uint64_t> Encoder::FindDynamic(std::string_view name, std::string_view value,
                                             bool* exact) const {
  // Callers bound the result by what they may reference.
  std::optional<uint64_t> by_name;
  *exact = false;
  // Compares before it decrements: with 10 insertions and 7 dropped it visits 9, 8 and 7, so Get
  // finds an entry each time.
  for (uint64_t abs = table_.InsertCount(); abs-- > table_.Dropped();) {
    const Field* f = table_.Get(abs);
    if (f->name != name) continue;
    if (f->value == value) {
      *exact = true;
      return abs;
    }
    if (!by_name) by_name = abs;
  }
  return by_name;
}

Bytes Encoder::EncodeSection(uint64_t stream_id, const Fields& fields) {
  // Fixed before the loop, so entries inserted for this section lie at or above the base and need
  // the post-base forms.
  const uint64_t base = table_.InsertCount();
  // A stream that already blocks adds nothing to the number of blocked streams, so it may go on
  // referring to unacknowledged entries.
  const bool can_block = StreamBlocking(stream_id) || BlockingStreams() < peer_blocked_;
  // Entries below `usable` may be referenced.
  auto usable = [&](uint64_t abs) { return can_block || abs < known_received_; };
  Bytes lines;
  uint64_t ric = 0;
  uint64_t min_ref = kNoLimit;
  // Has to run for each dynamic reference, names included. ric becomes the highest index plus one,
  // and min_ref protects the entries used so far from insertions later in this section.
  auto note = [&](uint64_t abs) {
    ric = std::max(ric, abs + 1);
    min_ref = std::min(min_ref, abs);
  };
  auto ref = [&](uint64_t abs) {
    note(abs);
    if (abs >= base) {
      wire::IndexedPostBase(lines, abs - base);
    } else {
      wire::Indexed(lines, false, base - 1 - abs);
    }
  };
  for (const auto& f : fields) {
    bool sexact = false;
    auto s = FindStatic(f.name, f.value, &sexact);
    if (s && sexact) {
      wire::Indexed(lines, true, *s);
      continue;
    }
    bool dexact = false;
    // g++ 12 sees the payload of a disengaged std::optional as read (a false positive: it is read
    // only once engaged)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    auto d = FindDynamic(f.name, f.value, &dexact);
    if (d && !usable(*d)) d.reset();
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    if (d && dexact) {
      ref(*d);
      continue;
    }
    // These fields are not inserted into the table and go out as literals with the never-index
    // bit, unless the static table matches them exactly.
    const bool sensitive = f.name == "authorization" || f.name == "proxy-authorization";
    const uint64_t size = EntrySize(f.name, f.value);
    // An entry above three quarters of the capacity, 3072 of 4096, is not inserted. CanInsert has
    // to agree before an instruction is queued, or the peer's table would gain an entry that ours
    // lacks.
    if (!sensitive && table_.Capacity() > 0 && size <= table_.Capacity() * 3 / 4 &&
        table_.CanInsert(size, std::min(KeepFrom(), min_ref))) {
      // Insert (naming the static or dynamic entry that has the name), then reference it.
      if (s) {
        wire::InsertWithNameRef(out_, true, *s, f.value);
      } else if (d) {
        // The relative index counts from the state before the insertion, so it is written before
        // table_.Insert.
        wire::InsertWithNameRef(out_, false, table_.InsertCount() - 1 - *d, f.value);
      } else {
        wire::InsertWithLiteralName(out_, f.name, f.value);
      }
      table_.Insert(f, std::min(KeepFrom(), min_ref));
      // If the section may not block, the new entry is left for later sections and this field goes
      // out as a literal.
      if (can_block) {
        ref(table_.InsertCount() - 1);
        continue;
      }
      // Not referenced before the decoder acknowledges it; the name entry may be gone now.
      if (d && !table_.Get(*d)) d.reset();
    }
    if (s) {
      wire::LiteralWithNameRef(lines, true, *s, f.value, sensitive);
    } else if (d && table_.Get(*d)) {
      // A borrowed name is a reference as well: the decoder needs the entry, and it must not be
      // evicted.
      note(*d);
      if (*d >= base) {
        wire::LiteralWithPostBaseNameRef(lines, *d - base, f.value);
      } else {
        wire::LiteralWithNameRef(lines, false, base - 1 - *d, f.value, sensitive);
      }
    } else {
      wire::LiteralWithLiteralName(lines, f.name, f.value, sensitive);
    }
  }
  Bytes out;
  // Written last because ric is known only after all lines. The entry count comes from the peer's
  // announced maximum rather than the capacity in use, as the decoder computes with its own
  // maximum; 4096 / 32 gives 128. The lower bound of 1 avoids a modulo by zero.
  wire::SectionPrefix(out, ric, ric == 0 ? 0 : base, std::max<uint64_t>(peer_max_capacity_ / 32, 1));
  out.insert(out.end(), lines.begin(), lines.end());
  // Kept in sending order per stream, since an acknowledgement names only the stream and applies
  // to its oldest section.
  if (ric > 0) outstanding_[stream_id].push_back({ric, min_ref});
  return out;
}

// Hands over the queued instructions and leaves out_ empty. Sections that refer to the new entries
// stay blocked at the peer until these bytes arrive.
Bytes Encoder::TakeEncoderStream() {
  Bytes b;
  b.swap(out_);
  return b;
}

Status Encoder::OnDecoderStream(std::span<const uint8_t> in) {
  pending_.insert(pending_.end(), in.begin(), in.end());
  // This view stays valid because pending_ does not change again until the loop is over.
  std::span<const uint8_t> buf(pending_);
  size_t pos = 0;
  while (pos < buf.size()) {
    const uint8_t b = buf[pos];
    size_t p = pos;
    bool overflow = false;
    if (b & 0x80) {
      auto id = ReadInt(buf, &p, 7, &overflow);
      if (!id) {
        if (overflow) return Fail(Malformed("integer overflow"));
        // Leaves pos at the start of the cut-off instruction, which stays in pending_ for the next
        // call.
        break;
      }
      auto it = outstanding_.find(*id);
      if (it == outstanding_.end() || it->second.empty()) {
        return Fail(Malformed("acknowledgement of a section not outstanding"));
      }
      // An acknowledged section proves that all insertions it needed have arrived. max is needed
      // because it may have required fewer than are already known.
      known_received_ = std::max(known_received_, it->second.front().required);
      it->second.pop_front();
      if (it->second.empty()) outstanding_.erase(it);
    } else if (b & 0x40) {
      auto id = ReadInt(buf, &p, 6, &overflow);
      if (!id) {
        if (overflow) return Fail(Malformed("integer overflow"));
        break;
      }
      // Releases all references of the stream without raising known_received_, as a cancelled
      // section proves nothing about insertions. An unknown stream is ignored.
      outstanding_.erase(*id);
    } else {
      auto n = ReadInt(buf, &p, 6, &overflow);
      if (!n) {
        if (overflow) return Fail(Malformed("integer overflow"));
        break;
      }
      // The subtraction cannot wrap, since known_received_ stays at or below the insert count. An
      // increment of zero or beyond what was inserted is an error.
      if (*n == 0 || *n > table_.InsertCount() - known_received_) {
        return Fail(Malformed("invalid insert count increment"));
      }
      known_received_ += *n;
    }
    pos = p;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

}  // namespace orvane::transport::http3::qpack
