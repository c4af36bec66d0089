// The Sudoku table encoding: every byte value is a set of hint groups, each four clues (a digit at
// a cell) that single out one of the 288 complete 4x4 Sudoku grids. A key and a table type give a
// pair of tables, one per direction; both peers derive the same pair from the same key, type and
// pattern, byte for byte, without exchanging it.
//
// The byte layout decides how a clue becomes a byte, which byte values carry clues (hint bytes)
// and which are padding: "ascii" (printable wire), "entropy" (the default) or a custom layout
// from an 8-letter pattern of 2 x, 2 p and 4 v.
//
// Tables and layouts are immutable once built and shared read-only by every connection of the
// configuration that built them. SudokuRand is one connection's own generator, used only under
// that connection's writer lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::sudoku::obfs {

// One 4x4 grid, cell index = row * 4 + column, digits 1..4.
using Grid = std::array<uint8_t, 16>;

// The 288 grids in increasing lexicographic order of their 16 digits.
const std::vector<Grid>& GenerateAllGrids();

// A direction word of the table type.
enum class Mode { kASCII, kEntropy };

struct ModePair {
  Mode up = Mode::kEntropy;
  Mode down = Mode::kEntropy;
};

// Parses a table type ("prefer_ascii", "entropy", "up_ascii_down_entropy", ...); a bad text gives
// "invalid ascii mode: <text>".
Result<ModePair> ParseASCIIMode(std::string_view text);
// The canonical form: "prefer_ascii", "prefer_entropy" or "up_<up>_down_<down>".
Result<std::string> NormalizeASCIIMode(std::string_view text);

struct ByteLayout {
  std::string name;
  uint8_t hint_mask = 0;
  uint8_t hint_value = 0;
  uint8_t pad_marker = 0;
  std::vector<uint8_t> padding_pool;
  std::array<bool, 256> hint_table{};
  // encode_hint[digit - 1][cell]
  std::array<std::array<uint8_t, 16>, 4> encode_hint{};
  std::array<uint8_t, 64> encode_group{};
  std::array<uint8_t, 256> decode_group{};
  std::array<bool, 256> group_valid{};

  bool IsHint(uint8_t b) const { return hint_table[b]; }
};

std::shared_ptr<const ByteLayout> NewASCIILayout();
std::shared_ptr<const ByteLayout> NewEntropyLayout();
Result<std::shared_ptr<const ByteLayout>> NewCustomLayout(std::string_view pattern);
// mode: "ascii"/"prefer_ascii" or "entropy"/"prefer_entropy"/"" (with a pattern: custom layout).
Result<std::shared_ptr<const ByteLayout>> ResolveLayout(std::string_view mode,
                                                        std::string_view pattern);

// The DecodeMap key of a group: its four bytes sorted ascending, read big-endian.
inline uint32_t GroupKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (a > b) std::swap(a, b);
  if (c > d) std::swap(c, d);
  if (a > c) std::swap(a, c);
  if (b > d) std::swap(b, d);
  if (b > c) std::swap(b, c);
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

using HintGroup = std::array<uint8_t, 4>;

class Table;
using TablePtr = std::shared_ptr<const Table>;

// The decode map as an open-addressed table for the data path: one probe sequence per group.
class FlatDecodeMap {
 public:
  void Build(const std::unordered_map<uint32_t, uint8_t>& m);
  // The byte of a group key, or -1.
  int Find(uint32_t key) const {
    for (uint32_t i = Slot(key);; i = (i + 1) & kMask) {
      const uint32_t k = keys_[i];
      if (k == key) return values_[i];
      if (k == kEmpty) return -1;
    }
  }

 private:
  static constexpr uint32_t kSize = 1u << 16, kMask = kSize - 1;
  // No group key has all bits set (its four bytes are distinct).
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static uint32_t Slot(uint32_t key) { return (key * 0x9E3779B1u) >> 16; }
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
};

class Table : public std::enable_shared_from_this<Table> {
 public:
  std::array<std::vector<HintGroup>, 256> encode_table;
  std::unordered_map<uint32_t, uint8_t> decode_map;
  FlatDecodeMap flat_decode;
  std::vector<uint8_t> padding_pool;
  bool is_ascii = false;

  const ByteLayout& layout() const { return *layout_; }
  uint32_t Hint() const { return hint_; }
  // The other direction's table of the pair; the table itself when both use one layout.
  TablePtr OppositeDirection() const;

 private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);
  friend Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view, std::string_view,
                                                                std::string_view);
  std::shared_ptr<const ByteLayout> layout_;
  std::weak_ptr<const Table> opposite_;
  // Keeps the down table alive as long as the up table (the pair lives with its configuration).
  std::shared_ptr<const Table> opposite_owned_;
  uint32_t hint_ = 0;
};

// Builds the pair for (key, table type, pattern) and returns the up table.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type,
                                    std::string_view custom_pattern);
Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern);
uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical_type,
                              std::string_view up_pattern, std::string_view down_pattern);

// The shuffle generator: a 64-bit additive lagged Fibonacci generator over 607 words.
inline constexpr size_t kMixLen = 607;
extern const std::array<uint64_t, kMixLen> kMixingTable;

class ShuffleRand {
 public:
  explicit ShuffleRand(int64_t seed);
  uint64_t Next();
  uint32_t Uint32() { return static_cast<uint32_t>((Next() & 0x7FFFFFFFFFFFFFFFULL) >> 31); }
  // A uniform draw below n (0 < n < 2^31).
  uint32_t Below(uint32_t n);

 private:
  std::array<uint64_t, kMixLen> vec_{};
  int tap_ = 0;
  int feed_ = 334;
};

// A connection's own generator (xorshift64*): padding and group choices. Not thread-safe.
class SudokuRand {
 public:
  explicit SudokuRand(uint64_t seed) : state_(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {}
  uint64_t Uint64() {
    have_cached_ = false;
    return Step();
  }
  uint32_t Uint32() {
    if (have_cached_) {
      have_cached_ = false;
      return cached_;
    }
    const uint64_t v = Step();
    cached_ = static_cast<uint32_t>(v);
    have_cached_ = true;
    return static_cast<uint32_t>(v >> 32);
  }
  int Intn(int n) {
    if (n < 2) return 0;
    return static_cast<int>((uint64_t{Uint32()} * static_cast<uint64_t>(n)) >> 32);
  }

 private:
  uint64_t Step() {
    uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    return x * 0x2545F4914F6CDD1DULL;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};

// A generator seeded from the cryptographic source (the clock's nanoseconds if that fails).
SudokuRand NewSeededRand();

// The padding threshold for percentages in [min, max] (clamped to 0..100): a 32-bit draw below it
// is a padding opportunity that fires. 0 means never, 2^32 always.
uint64_t PickPaddingThreshold(SudokuRand* rng, int min_percent, int max_percent);

}  // namespace orvane::transport::sudoku::obfs
