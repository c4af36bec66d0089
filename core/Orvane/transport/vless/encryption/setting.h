// The pieces of the setting texts shared by both sides: the xor modes, the padding plan (length
// items and gap items, each a triple of probability in percent, minimum and maximum, parsed from
// the setting's padding items and drawn once per handshake), and the split of a setting's tail
// into padding items and keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::vless::encryption {

enum XorMode : uint32_t { kNative = 0, kXorPub = 1, kRandom = 2 };
// "native", "xorpub" or "random".
std::optional<uint32_t> ParseXorMode(std::string_view word);

struct PaddingItem {
  int64_t p = 0;
  int64_t min = 0;
  int64_t max = 0;
  friend bool operator==(const PaddingItem&, const PaddingItem&) = default;
};

// Largest sum of the length items' upper bounds (the padding length travels in 16 bits after
// its own 18-byte sealed length).
inline constexpr int64_t kMaxPaddingTotal = 65553;

// Items separated by "."; each is P-MIN-MAX (further "-" parts are ignored). Items at even
// positions are lengths, at odd positions gaps in milliseconds. An empty text leaves both lists
// empty. The lists are appended to.
Status ParsePadding(std::string_view text, std::vector<PaddingItem>& lens,
                    std::vector<PaddingItem>& gaps);

struct PaddingPlan {
  int64_t total = 0;
  std::vector<int64_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};

// Draws a plan: each item is 0 when a draw from [0, 100) exceeds P, else a draw between MIN and
// MAX. With no length items the default plan (100-111-1111.75-0-111.50-0-3333) is drawn.
PaddingPlan CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps);

// The parts of s between each sep (an empty s gives one empty part), as the setting texts split.
std::vector<std::string_view> SplitText(std::string_view s, char sep);

// The parts of a setting after its mode words: a part under 20 characters is a padding item
// (the items joined with "." in their order), a longer one a key in unpadded base64url whose
// decoded length must be one of sizes. Null when a key does not decode or has another length.
struct SettingTail {
  std::string padding;
  std::vector<std::vector<uint8_t>> keys;
};
std::optional<SettingTail> ParseSettingTail(std::span<const std::string_view> parts,
                                            std::initializer_list<size_t> sizes);

}  // namespace orvane::transport::vless::encryption
