#include "transport/sudoku/obfs/sudoku/table.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "common/bytes/endian.h"
#include "common/bytes/hex.h"
#include "common/clock/clock.h"
#include "common/strings/strings.h"

namespace orvane::transport::sudoku::obfs {

namespace {

// The label of the table-hint fingerprint: 17 ASCII characters shared by both peers.
constexpr std::string_view kHintLabel = "velora-table-hint";
static_assert(kHintLabel.size() == 17);

std::string_view ModeWord(Mode m) { return m == Mode::kASCII ? "ascii" : "entropy"; }

void FillGrids(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  const int row = cell / 4, col = cell % 4;
  for (uint8_t d = 1; d <= 4; ++d) {
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      if (i < col && g[row * 4 + i] == d) ok = false;
      if (i < row && g[i * 4 + col] == d) ok = false;
    }
    const int br = row / 2 * 2, bc = col / 2 * 2;
    for (int r = br; r < br + 2 && ok; ++r) {
      for (int c = bc; c < bc + 2; ++c) {
        const int idx = r * 4 + c;
        if (idx < cell && g[idx] == d) ok = false;
      }
    }
    if (!ok) continue;
    g[cell] = d;
    FillGrids(g, cell + 1, out);
    g[cell] = 0;
  }
}

// The 1820 ascending 4-cell clue sets in lexicographic order, and for each one how many grids
// show each combination of four digits (index: (d0-1)<<6 | (d1-1)<<4 | (d2-1)<<2 | (d3-1)),
// capped at 2. A clue set singles out a grid when its combination occurs once.
struct ClueSets {
  std::vector<std::array<uint8_t, 4>> sets;
  std::vector<std::array<uint8_t, 256>> counts;
};

int DigitsIndex(const Grid& g, const std::array<uint8_t, 4>& s) {
  return (g[s[0]] - 1) << 6 | (g[s[1]] - 1) << 4 | (g[s[2]] - 1) << 2 | (g[s[3]] - 1);
}

const ClueSets& AllClueSets() {
  static const ClueSets cs = [] {
    ClueSets r;
    const auto& grids = GenerateAllGrids();
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) r.sets.push_back({a, b, c, d});
    r.counts.resize(r.sets.size());
    for (size_t i = 0; i < r.sets.size(); ++i) {
      auto& cnt = r.counts[i];
      cnt.fill(0);
      for (const auto& g : grids) {
        auto& v = cnt[DigitsIndex(g, r.sets[i])];
        if (v < 2) ++v;
      }
    }
    return r;
  }();
  return cs;
}

void FinishLayout(ByteLayout& l) {
  for (int g = 0; g < 64; ++g) l.encode_group[g] = l.encode_hint[g >> 4][g & 15];
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    FillGrids(g, 0, out);
    return out;
  }();
  return grids;
}

Result<ModePair> ParseASCIIMode(std::string_view text) {
  const std::string t = strings::ToLower(strings::TrimSpace(text));
  auto bad = [&] { return Fail(Errorf("invalid ascii mode: %s", std::string(text))); };
  if (t.empty() || t == "entropy" || t == "prefer_entropy") return ModePair{};
  if (t == "ascii" || t == "prefer_ascii") return ModePair{Mode::kASCII, Mode::kASCII};
  if (!t.starts_with("up_")) return bad();
  const std::string_view rest = std::string_view(t).substr(3);
  const size_t at = rest.find("_down_");
  if (at == std::string_view::npos) return bad();
  auto token = [](std::string_view w) -> std::optional<Mode> {
    if (w == "ascii" || w == "prefer_ascii") return Mode::kASCII;
    if (w.empty() || w == "entropy" || w == "prefer_entropy") return Mode::kEntropy;
    return std::nullopt;
  };
  const auto up = token(rest.substr(0, at));
  const auto down = token(rest.substr(at + 6));
  if (!up || !down) return bad();
  return ModePair{*up, *down};
}

namespace {
std::string Canonical(ModePair m) {
  if (m.up == m.down) return m.up == Mode::kASCII ? "prefer_ascii" : "prefer_entropy";
  return "up_" + std::string(ModeWord(m.up)) + "_down_" + std::string(ModeWord(m.down));
}
}  // namespace

Result<std::string> NormalizeASCIIMode(std::string_view text) {
  auto m = ParseASCIIMode(text);
  if (!m) return Fail(m.error());
  return Canonical(*m);
}

std::shared_ptr<const ByteLayout> NewASCIILayout() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "ascii";
  l->hint_mask = 0x40;
  l->hint_value = 0x40;
  l->pad_marker = 0x3F;
  for (int b = 0x20; b <= 0x3F; ++b) l->padding_pool.push_back(static_cast<uint8_t>(b));
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 16; ++c) {
      const uint8_t b = static_cast<uint8_t>(0x40 | k << 4 | c);
      l->encode_hint[k][c] = b == 0x7F ? 0x0A : b;
    }
  }
  FinishLayout(*l);
  for (int b = 0; b < 256; ++b) {
    if (b & 0x40) {
      l->hint_table[b] = true;
      l->group_valid[b] = true;
      l->decode_group[b] = static_cast<uint8_t>(b & 0x3F);
    }
  }
  l->hint_table[0x0A] = true;
  l->group_valid[0x0A] = true;
  l->decode_group[0x0A] = 63;
  return l;
}

std::shared_ptr<const ByteLayout> NewEntropyLayout() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "entropy";
  l->hint_mask = 0x90;
  l->hint_value = 0x00;
  l->pad_marker = 0x80;
  for (int i = 0; i < 8; ++i) {
    l->padding_pool.push_back(static_cast<uint8_t>(0x80 + i));
    l->padding_pool.push_back(static_cast<uint8_t>(0x10 + i));
  }
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 16; ++c) l->encode_hint[k][c] = static_cast<uint8_t>(k << 5 | c);
  }
  FinishLayout(*l);
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) {
      l->hint_table[b] = true;
      l->group_valid[b] = true;
      l->decode_group[b] = static_cast<uint8_t>((b >> 5) << 4 | (b & 0x0F));
    }
  }
  return l;
}

Result<std::shared_ptr<const ByteLayout>> NewCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : strings::ToLower(strings::TrimSpace(pattern))) {
    if (c != ' ') p.push_back(c);
  }
  if (p.size() != 8) {
    return Fail(Errorf("custom table must have 8 symbols, got %d", static_cast<int>(p.size())));
  }
  std::vector<int> xs, ps, vs;
  for (int i = 0; i < 8; ++i) {
    const int bit = 7 - i;
    switch (p[i]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: {
        // %q of a character: a quoted character literal.
        std::string q = "'";
        const unsigned char ch = static_cast<unsigned char>(p[i]);
        if (ch == '\'' || ch == '\\') {
          q += '\\';
          q += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7F) {
          q += static_cast<char>(ch);
        } else {
          q += "\\x";
          bytes::AppendHexByte(q, static_cast<uint8_t>(ch));
        }
        q += "'";
        return Fail(Errorf("invalid char %s in custom table", q));
      }
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4) {
    return Fail("custom table must contain exactly 2 x, 2 p, 4 v");
  }
  auto l = std::make_shared<ByteLayout>();
  const uint8_t x = static_cast<uint8_t>(1 << xs[0] | 1 << xs[1]);
  l->hint_mask = x;
  l->hint_value = x;
  for (int g = 0; g < 64; ++g) {
    uint8_t b = x;
    if (g & 0x20) b |= static_cast<uint8_t>(1 << ps[0]);
    if (g & 0x10) b |= static_cast<uint8_t>(1 << ps[1]);
    for (int k = 0; k < 4; ++k) {
      if (g & (1 << (3 - k))) b |= static_cast<uint8_t>(1 << vs[k]);
    }
    l->encode_hint[g >> 4][g & 15] = b;
    l->hint_table[b] = true;
    l->group_valid[b] = true;
    l->decode_group[b] = static_cast<uint8_t>(g);
  }
  FinishLayout(*l);
  for (int b = 0; b < 256; ++b) {
    const bool one_x = ((b >> xs[0]) & 1) != ((b >> xs[1]) & 1);
    if (one_x && __builtin_popcount(static_cast<unsigned>(b)) >= 5) {
      l->padding_pool.push_back(static_cast<uint8_t>(b));
    }
  }
  if (l->padding_pool.empty()) return Fail("custom table produced empty padding pool");
  l->pad_marker = l->padding_pool.front();
  l->name = "custom(" + p + ")";
  return std::shared_ptr<const ByteLayout>(std::move(l));
}

Result<std::shared_ptr<const ByteLayout>> ResolveLayout(std::string_view mode,
                                                        std::string_view pattern) {
  const std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m == "ascii" || m == "prefer_ascii") return NewASCIILayout();
  if (m.empty() || m == "entropy" || m == "prefer_entropy") {
    if (!strings::ToLower(strings::TrimSpace(pattern)).empty()) return NewCustomLayout(pattern);
    return NewEntropyLayout();
  }
  return Fail(Errorf("invalid ascii mode: %s", std::string(mode)));
}

ShuffleRand::ShuffleRand(int64_t seed) {
  constexpr int64_t kM = 2147483647;
  int64_t s = seed % kM;
  if (s < 0) s += kM;
  if (s == 0) s = 89482311;
  auto step = [](int64_t x) {
    const int64_t hi = x / 44488, lo = x % 44488;
    x = 48271 * lo - 3399 * hi;
    if (x < 0) x += kM;
    return x;
  };
  int64_t x = s;
  for (int i = -20; i < static_cast<int>(kMixLen); ++i) {
    x = step(x);
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(x) << 40;
      x = step(x);
      u ^= static_cast<uint64_t>(x) << 20;
      x = step(x);
      u ^= static_cast<uint64_t>(x);
      u ^= kMixingTable[i];
      vec_[i] = u;
    }
  }
}

uint64_t ShuffleRand::Next() {
  if (--tap_ < 0) tap_ += static_cast<int>(kMixLen);
  if (--feed_ < 0) feed_ += static_cast<int>(kMixLen);
  const uint64_t x = vec_[feed_] + vec_[tap_];
  vec_[feed_] = x;
  return x;
}

uint32_t ShuffleRand::Below(uint32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t{v} * n;
  uint32_t low = static_cast<uint32_t>(prod);
  if (low < n) {
    const uint32_t t = static_cast<uint32_t>(-n) % n;
    while (low < t) {
      v = Uint32();
      prod = uint64_t{v} * n;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<uint32_t>(prod >> 32);
}

void FlatDecodeMap::Build(const std::unordered_map<uint32_t, uint8_t>& m) {
  keys_.assign(kSize, kEmpty);
  values_.assign(kSize, 0);
  for (const auto& [k, v] : m) {
    uint32_t i = Slot(k);
    while (keys_[i] != kEmpty) i = (i + 1) & kMask;
    keys_[i] = k;
    values_[i] = v;
  }
}

TablePtr Table::OppositeDirection() const {
  if (auto o = opposite_.lock()) return o;
  return shared_from_this();
}

Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern) {
  auto layout = ResolveLayout(mode, pattern);
  if (!layout) return Fail(layout.error());
  auto t = std::make_shared<Table>();
  t->layout_ = *layout;
  t->padding_pool = (*layout)->padding_pool;
  t->is_ascii = (*layout)->name == "ascii";

  const auto& grids = GenerateAllGrids();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  uint64_t seed = bytes::LoadBE64(digest);
  ShuffleRand r(static_cast<int64_t>(seed));
  std::vector<Grid> shuffled = grids;
  for (int i = static_cast<int>(shuffled.size()) - 1; i > 0; --i) {
    const uint32_t j = r.Below(static_cast<uint32_t>(i + 1));
    std::swap(shuffled[i], shuffled[j]);
  }

  const auto& cs = AllClueSets();
  const auto& enc = (*layout)->encode_hint;
  t->decode_map.reserve(256 * 128);
  for (int b = 0; b < 256; ++b) {
    const Grid& g = shuffled[b];
    auto& groups = t->encode_table[b];
    for (size_t i = 0; i < cs.sets.size(); ++i) {
      const auto& s = cs.sets[i];
      if (cs.counts[i][DigitsIndex(g, s)] != 1) continue;
      HintGroup h;
      for (int k = 0; k < 4; ++k) h[k] = enc[g[s[k]] - 1][s[k]];
      groups.push_back(h);
      t->decode_map[GroupKey(h[0], h[1], h[2], h[3])] = static_cast<uint8_t>(b);
    }
  }
  t->flat_decode.Build(t->decode_map);
  return t;
}

uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical_type,
                              std::string_view up_pattern, std::string_view down_pattern) {
  std::string joined(kHintLabel);
  const std::string up = strings::ToLower(strings::TrimSpace(up_pattern)),
                    down = strings::ToLower(strings::TrimSpace(down_pattern));
  for (std::string_view part : {key, canonical_type, std::string_view(up), std::string_view(down)}) {
    joined.push_back('\0');
    joined.append(part);
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return bytes::LoadBE32(digest);
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type,
                                    std::string_view custom_pattern) {
  auto modes = ParseASCIIMode(table_type);
  if (!modes) return Fail(modes.error());
  const std::string_view up_pattern = modes->up == Mode::kEntropy ? custom_pattern : "";
  const std::string_view down_pattern = modes->down == Mode::kEntropy ? custom_pattern : "";
  const uint32_t hint = TableHintFingerprint(key, Canonical(*modes), up_pattern, down_pattern);
  auto word = [](Mode m) { return m == Mode::kASCII ? "prefer_ascii" : "prefer_entropy"; };
  auto up = NewSingleDirectionTable(key, word(modes->up), up_pattern);
  if (!up) return Fail(up.error());
  (*up)->hint_ = hint;
  if (modes->up == modes->down) return TablePtr(*up);
  auto down = NewSingleDirectionTable(key, word(modes->down), down_pattern);
  if (!down) return Fail(down.error());
  (*down)->hint_ = hint;
  (*up)->opposite_ = *down;
  (*up)->opposite_owned_ = *down;
  (*down)->opposite_ = *up;  // weak: the up table owns the pair
  return TablePtr(*up);
}

SudokuRand NewSeededRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t x : b) seed = seed << 8 | x;
  } else {
    seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     clock::System()->WallNow().time_since_epoch())
                                     .count());
  }
  return SudokuRand(seed);
}

uint64_t PickPaddingThreshold(SudokuRand* rng, int min_percent, int max_percent) {
  if (rng == nullptr) return 0;
  min_percent = std::clamp(min_percent, 0, 100);
  if (max_percent < min_percent) max_percent = min_percent;
  max_percent = std::min(max_percent, 100);
  const uint64_t lo = (uint64_t{static_cast<uint32_t>(min_percent)} << 31) / 50;
  const uint64_t hi = (uint64_t{static_cast<uint32_t>(max_percent)} << 31) / 50;
  if (lo >= hi) return lo;
  return lo + ((uint64_t{rng->Uint32()} * (hi - lo)) >> 32);
}

}  // namespace orvane::transport::sudoku::obfs
