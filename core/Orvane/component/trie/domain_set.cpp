/*
 * Stores a set of reversed patterns as a trie packed into bit vectors, with nodes numbered in
 * breadth-first order. The label bitmap holds a 0 for each edge and a 1 that ends each node, and
 * the edge bytes sit in a parallel array. Both building from keys and reading the binary form
 * finish with Init, which derives the rank and select index that lookups and listing depend on. A
 * lookup walks the name from its last character, and falls back to remembered "*" edges when the
 * direct path fails.
 */
#include "component/trie/domain_set.h"

#include <algorithm>
#include <bit>

#include "component/trie/text.h"

namespace orvane::component::trie {

namespace {

// Writing a 0 still matters: it grows the vector so that the word holding bit i exists.
void SetBit(std::vector<uint64_t>& v, size_t i, bool one) {
  size_t w = i >> 6;
  if (w >= v.size()) v.resize(w + 1, 0);
  if (one) v[w] |= uint64_t{1} << (i & 63);
}

// Word counts above this would overflow the 32-bit rank and select entries.
constexpr int64_t kMaxWords = (int64_t{1} << 31) / 64;

// A stack of pending wildcards that holds two entries before it needs memory.
struct WildcardStack {
  // Bitmap position of the "*" edge, and the key position where the label it would take begins.
  struct Cursor {
    size_t bm_idx;
    size_t index;
  };
  Cursor inline_[2];
  size_t size_ = 0;
  std::vector<Cursor> more_;

  // more_ is used only while both inline slots are full, so Pop must empty it first to keep
  // last-in, first-out order.
  void Push(Cursor c) {
    if (size_ < 2) {
      inline_[size_++] = c;
    } else {
      more_.push_back(c);
    }
  }
  bool Pop(Cursor& out) {
    if (!more_.empty()) {
      out = more_.back();
      more_.pop_back();
      return true;
    }
    if (size_ == 0) return false;
    out = inline_[--size_];
    return true;
  }
};

// Position of the one bit number r (from 0) in x, which must have more than r one bits: find the
// byte through per-byte population counts, then look the bit up in that byte.
struct SelectTable {
  // pos[b][k] is the index of one bit number k in byte b: for b = 0x12 the row starts 1, 4 and the
  // rest is 0.
  uint8_t pos[256][8];
  SelectTable() {
    for (int b = 0; b < 256; ++b) {
      int k = 0;
      for (int i = 0; i < 8; ++i) {
        if (b & (1 << i)) pos[b][k++] = static_cast<uint8_t>(i);
      }
      for (; k < 8; ++k) pos[b][k] = 0;
    }
  }
};
const SelectTable kSelect;

ORVANE_POPCNT inline size_t SelectInWord(uint64_t x, size_t r) {
  uint64_t s = x - ((x >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = (s + (s >> 4)) & 0x0f0f0f0f0f0f0f0full;
  uint64_t prefix = s * 0x0101010101010101ull;  // byte i: ones in bytes 0..i
  // For x = 0x110 and r = 1 the running counts are 1, 2, ..., so byte 1 is chosen, one bit lies
  // before it, and the result is 8 + 0 = 8.
  size_t byte = 0;
  while (((prefix >> (byte * 8)) & 0xff) <= r) ++byte;
  size_t before = byte == 0 ? 0 : ((prefix >> ((byte - 1) * 8)) & 0xff);
  return byte * 8 + kSelect.pos[(x >> (byte * 8)) & 0xff][r - before];
}

}  // namespace

// Each queue entry is a node: the range of sorted keys that share their first col bytes. Keys "a"
// and "ab" give labels "ab", bitmap 0 1 0 1 1 and leaf bits at nodes 1 and 2.
std::shared_ptr<DomainSet> DomainSet::FromKeys(std::vector<std::string> keys) {
  // Sorting puts keys with a common prefix side by side and makes each node's edges ascend by
  // unsigned byte, which HasKey relies on to stop early.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys.erase(
      std::remove_if(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); }),
      keys.end());
  auto set = std::make_shared<DomainSet>();
  struct QElt {
    size_t s, e, col;
  };
  std::vector<QElt> q{{0, keys.size(), 0}};
  size_t l_idx = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    // This has to be a copy, because the push_back below may move the queue's storage.
    QElt e = q[i];
    size_t s = e.s;
    // A key that ends at this node sorts before its extensions, and duplicates are gone, so only
    // the first of the range needs the test.
    if (s < e.e && e.col == keys[s].size()) {
      SetBit(set->leaves_, i, true);
      ++s;
    }
    for (size_t j = s; j < e.e;) {
      size_t from = j;
      char c = keys[j][e.col];
      while (j < e.e && keys[j][e.col] == c) ++j;
      q.push_back({from, j, e.col + 1});
      set->labels_.push_back(c);
      SetBit(set->label_bitmap_, l_idx++, false);
    }
    SetBit(set->label_bitmap_, l_idx++, true);
  }
  // Without keys no leaf bit was set; the zero word gives the root a bit to read.
  if (set->leaves_.empty()) set->leaves_.push_back(0);
  set->Init();
  return set;
}

ORVANE_POPCNT void DomainSet::Init() {
  // The extra block at the end holds no bits, only the total of ones, so a rank can also be taken
  // right at the end of the bitmap.
  blocks_.assign(label_bitmap_.size() + 1, Block{0, 0});
  selects_.clear();
  int64_t ones = 0;
  bitmap_bits_ = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    uint64_t word = label_bitmap_[w];
    blocks_[w] = {word, ones};
    while (word) {
      int b = std::countr_zero(word);
      // Every 32nd one gets its position recorded, which gives SelectIthOne a nearby place to
      // start.
      if (ones % 32 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + b));
      ++ones;
      // Ends up just past the last 1, so the padding zeros of the final word don't count as edges.
      bitmap_bits_ = w * 64 + b + 1;
      word &= word - 1;
    }
  }
  blocks_[label_bitmap_.size()] = {0, ones};
  nodes_ = static_cast<size_t>(ones);
  label_bitmap_.clear();
  label_bitmap_.shrink_to_fit();
}

// Counts the zeros in bits [0, i). For an edge at position q, CountZeros(q + 1) is the number of
// the child node: in 0 1 0 1 1 the edge at 2 gives 3 - 1 = 2.
ORVANE_POPCNT size_t DomainSet::CountZeros(size_t i) const {
  size_t w = i >> 6;
  const Block& b = blocks_[w];
  size_t rank = static_cast<size_t>(b.rank);
  if (i & 63) rank += std::popcount(b.bits & ((uint64_t{1} << (i & 63)) - 1));
  return i - rank;
}

// Position of the first 1 at or after p, which is the end of the node p lies in, or bitmap_bits_
// when there is none.
size_t DomainSet::NextOne(size_t p) const {
  if (p >= bitmap_bits_) return bitmap_bits_;
  size_t w = p >> 6;
  uint64_t bits = blocks_[w].bits >> (p & 63);
  if (bits) return std::min(bitmap_bits_, p + static_cast<size_t>(std::countr_zero(bits)));
  for (++w; w + 1 < blocks_.size(); ++w) {
    if (blocks_[w].bits) {
      return std::min(bitmap_bits_,
                      w * 64 + static_cast<size_t>(std::countr_zero(blocks_[w].bits)));
    }
  }
  return bitmap_bits_;
}

// Position of one bit number k, from 0. k must be below nodes_, since the scan has no other end.
// Node m starts at SelectIthOne(m - 1) + 1, just after the 1 that closes its predecessor.
ORVANE_POPCNT size_t DomainSet::SelectIthOne(size_t k) const {
  size_t pos = static_cast<size_t>(selects_[k >> 5]);
  size_t remaining = k & 31;
  if (remaining == 0) return pos;
  size_t w = pos >> 6;
  // Drops the sampled one and everything below it. Starting from 2 instead of 1 keeps the shift
  // below 64; at bit 63 it wraps to 0 and the mask clears the whole word.
  uint64_t bits = blocks_[w].bits & ~((uint64_t{2} << (pos & 63)) - 1);
  for (;;) {
    size_t c = static_cast<size_t>(std::popcount(bits));
    if (c >= remaining) return w * 64 + SelectInWord(bits, remaining - 1);
    remaining -= c;
    bits = blocks_[++w].bits;
  }
}

template <class KeyAt>
ORVANE_POPCNT bool DomainSet::HasKey(size_t len, KeyAt key_at) const {
  // n is the current node, p a bitmap position among its edges, i the next key byte. Exactly n
  // ones precede p, so p - n indexes labels_.
  size_t n = 0, p = 0, i = 0;
  WildcardStack stack;
  for (;;) {
    bool descend_failed = false;
    while (i < len) {
      const auto c = static_cast<unsigned char>(key_at(i));
      bool moved = false;
      // The node's edges are the label bytes up to the 1 bit that ends it, in ascending order:
      // once a label sorts above both the wanted byte and the wildcards, nothing later can match.
      const size_t end = NextOne(p);
      const char* lab = labels_.data() + (p - n);
      for (size_t k = 0, cnt = end - p; k < cnt; ++k) {
        const auto l = static_cast<unsigned char>(lab[k]);
        // At least one key byte is left here, so the key "c.b.+" accepts "c.b.a" at once, while
        // "c.b" needs a leaf of its own.
        if (l == '+') return true;
        if (l == '*') {
          // The "*" is only remembered, so a literal match is tried first.
          stack.Push({p + k, i});
          continue;
        }
        if (l == c) {
          n = CountZeros(p + k + 1);
          p = SelectIthOne(n - 1) + 1;
          ++i;
          moved = true;
          break;
        }
        if (l > c && l > '+') break;
      }
      if (!moved) {
        descend_failed = true;
        break;
      }
    }
    // After a failed descent n is merely the last node reached with key bytes left over, so its
    // leaf bit must not count.
    if (!descend_failed && Bit(leaves_, n)) return true;
    // Backtrack to the most recent "*": it takes one whole label of the key.
    for (;;) {
      WildcardStack::Cursor cur;
      if (!stack.Pop(cur)) return false;
      size_t w = CountZeros(cur.bm_idx + 1);
      size_t j = cur.index;
      while (j < len && key_at(j) != '.') ++j;
      // The "*" took the last label, so its node must end a pattern: "c.*" matches "c.a" here.
      if (j == len) {
        if (Bit(leaves_, w)) return true;
        continue;
      }
      size_t q = SelectIthOne(w - 1) + 1;
      const size_t end = NextOne(q);
      bool found = false;
      for (; q < end; ++q) {
        if (labels_[q - w] == '.') {
          found = true;
          break;
        }
      }
      if (!found) continue;
      // Resumes right at the "." edge with i on the key's dot, so the main loop consumes both. p
      // may lie past the node's first edge, and p - n still gives the right label.
      n = w;
      p = q;
      i = j;
      break;
    }
  }
}

bool DomainSet::Has(std::string_view name) const {
  if (name.empty() || nodes_ == 0) return false;
  // In ASCII one byte is one character, so reading from the end and lowering case on the fly
  // replaces the reversed copy that other names need.
  if (IsASCII(name)) {
    size_t len = name.size();
    return HasKey(len, [&](size_t i) {
      char c = name[len - 1 - i];
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    });
  }
  std::string key = ReverseCodePoints(ToLower(name));
  return HasKey(key.size(), [&](size_t i) { return key[i]; });
}

// Depth-first walk with an explicit stack, where q is the next edge to follow in node n. Keys are
// passed on in their stored, reversed form, and a visitor that returns false ends the walk.
void DomainSet::Keys(const std::function<bool(const std::string&)>& visit) const {
  if (nodes_ == 0) return;
  struct Frame {
    size_t n;
    size_t q;
  };
  std::string key;
  if (Bit(leaves_, 0) && !visit(key)) return;
  std::vector<Frame> stack{{0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (BitmapBit(f.q) || f.q >= bitmap_bits_) {
      stack.pop_back();
      // The root has no incoming label, so nothing is removed when its frame goes.
      if (!key.empty()) key.pop_back();
      continue;
    }
    // q is copied and advanced before the push below, which may invalidate f.
    size_t q = f.q++;
    key.push_back(labels_[q - f.n]);
    size_t child = CountZeros(q + 1);
    if (Bit(leaves_, child) && !visit(key)) return;
    stack.push_back({child, SelectIthOne(child - 1) + 1});
  }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& visit) const {
  Keys([&](const std::string& key) { return visit(ReverseCodePoints(key)); });
}

// Layout: version byte 1, then leaf words, bitmap words and label bytes, each preceded by a 64-bit
// count. ReadBin expects the same order.
Status DomainSet::WriteBin(BinWriter& w) const {
  if (auto st = w.WriteU8(1); !st) return st;
  auto words = [&](const std::vector<uint64_t>& v) -> Status {
    if (auto st = w.WriteU64(static_cast<uint64_t>(v.size())); !st) return st;
    for (uint64_t x : v) {
      if (auto st = w.WriteU64(x); !st) return st;
    }
    return Ok();
  };
  if (auto st = words(leaves_); !st) return st;
  // Init emptied label_bitmap_, so the words come from blocks_, without the extra block at the
  // end.
  if (auto st = w.WriteU64(static_cast<uint64_t>(blocks_.size() - 1)); !st) return st;
  for (size_t i = 0; i + 1 < blocks_.size(); ++i) {
    if (auto st = w.WriteU64(blocks_[i].bits); !st) return st;
  }
  if (auto st = w.WriteU64(static_cast<uint64_t>(labels_.size())); !st) return st;
  return w.Write(labels_.data(), labels_.size());
}

// Checks the shape the walks depend on. The bitmap 1 0 1 1 fails at its second bit, where an edge
// of node 1 would lead to node 1.
bool DomainSet::Validate() const {
  if (nodes_ == 0 || bitmap_bits_ == 0) return false;
  size_t ones = 0, zeros = 0;
  for (size_t i = 0; i < bitmap_bits_; ++i) {
    if ((blocks_[i >> 6].bits >> (i & 63)) & 1) {
      ++ones;
    } else {
      ++zeros;
      // An edge of node `ones` leads to node `zeros`: children always come after their parent
      // in breadth-first order, so a walk can never loop.
      if (zeros <= ones) return false;
    }
  }
  // Each edge has one label, and each node except the root has one incoming edge.
  if (zeros != labels_.size() || zeros + 1 != ones) return false;
  if (leaves_.size() * 64 < ones) return false;
  return true;
}

Result<std::shared_ptr<DomainSet>> DomainSet::ReadBin(BinReader& r) {
  auto version = r.ReadU8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");
  auto set = std::make_shared<DomainSet>();
  auto count = [&](size_t unit) -> Result<size_t> {
    auto n = r.ReadI64();
    if (!n) return Fail(n.error());
    if (*n <= 0 || (unit == 8 && *n > kMaxWords)) return Fail("length is invalid");
    // Dividing what is left avoids an overflow in count times unit: with 20 bytes left, at most 2
    // words are accepted. It also runs before the resize, so a huge count reserves nothing.
    if (static_cast<uint64_t>(*n) > r.Remaining() / unit) {
      return Fail(r.Remaining() == 0 ? ErrEOF() : ErrUnexpectedEOF());
    }
    return static_cast<size_t>(*n);
  };
  auto words = [&](std::vector<uint64_t>& v) -> Status {
    auto n = count(8);
    if (!n) return Fail(n.error());
    v.resize(*n);
    for (auto& x : v) {
      auto word = r.ReadU64();
      if (!word) return Fail(word.error());
      x = *word;
    }
    return Ok();
  };
  if (auto st = words(set->leaves_); !st) return Fail(st.error());
  if (auto st = words(set->label_bitmap_); !st) return Fail(st.error());
  auto n = count(1);
  if (!n) return Fail(n.error());
  set->labels_.resize(*n);
  if (auto st = r.Read(set->labels_.data(), *n); !st) return Fail(st.error());
  // Must come before Validate, which reads the blocks and totals that Init derives.
  set->Init();
  if (!set->Validate()) return Fail("domain set data is malformed");
  return set;
}

}  // namespace orvane::component::trie
