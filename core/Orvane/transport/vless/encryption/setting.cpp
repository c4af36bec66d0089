#include "transport/vless/encryption/setting.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/base64/base64.h"
#include "transport/vless/encryption/crypto.h"

namespace orvane::transport::vless::encryption {

namespace {

// A decimal integer with an optional sign, with the errors of the standard integer parser.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", s));
  uint64_t v = 0;
  bool range = false;
  for (char c : d) {
    if (c < '0' || c > '9') return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", s));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      range = true;
    } else {
      v = v * 10 + digit;
    }
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > limit) return Fail(Errorf("strconv.Atoi: parsing %q: value out of range", s));
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t Draw(const PaddingItem& it) {
  if (RandBetween(0, 100) > it.p) return 0;
  return RandBetween(it.min, it.max);
}

}  // namespace

std::vector<std::string_view> SplitText(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::optional<uint32_t> ParseXorMode(std::string_view word) {
  if (word == "native") return kNative;
  if (word == "xorpub") return kXorPub;
  if (word == "random") return kRandom;
  return std::nullopt;
}

std::optional<SettingTail> ParseSettingTail(std::span<const std::string_view> parts,
                                            std::initializer_list<size_t> sizes) {
  SettingTail tail;
  size_t items = 0;
  for (std::string_view part : parts) {
    if (part.size() < 20) {
      if (items++ > 0) tail.padding.push_back('.');
      tail.padding.append(part);
      continue;
    }
    auto b = base64::Decode(base64::kRawURLEncoding, part);
    if (!b || std::find(sizes.begin(), sizes.end(), b->size()) == sizes.end()) return std::nullopt;
    tail.keys.emplace_back(reinterpret_cast<const uint8_t*>(b->data()),
                           reinterpret_cast<const uint8_t*>(b->data()) + b->size());
  }
  return tail;
}

Status ParsePadding(std::string_view text, std::vector<PaddingItem>& lens,
                    std::vector<PaddingItem>& gaps) {
  if (text.empty()) return Ok();
  int64_t max_total = 0;
  const auto items = SplitText(text, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    const auto parts = SplitText(items[i], '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Fail(Error::New("invalid padding lenth/gap parameter: " + std::string(items[i])));
    }
    PaddingItem it;
    int64_t* fields[3] = {&it.p, &it.min, &it.max};
    for (int k = 0; k < 3; ++k) {
      auto v = Atoi(parts[k]);
      if (!v) return Fail(v.error());
      *fields[k] = *v;
    }
    if (i == 0 && (it.p < 100 || it.min < 35 || it.max < 35)) {
      return Fail(Error::New("first padding length must not be smaller than 35"));
    }
    if (i % 2 == 0) {
      const int64_t upper = std::max(it.min, it.max);
      // Saturating: the total only has to be compared with the limit.
      max_total = upper > kMaxPaddingTotal - max_total ? kMaxPaddingTotal + 1 : max_total + upper;
      lens.push_back(it);
    } else {
      gaps.push_back(it);
    }
  }
  if (max_total > kMaxPaddingTotal) {
    return Fail(Error::New("total padding length must not be larger than 65553"));
  }
  return Ok();
}

PaddingPlan CreatPadding(const std::vector<PaddingItem>& lens,
                         const std::vector<PaddingItem>& gaps) {
  static const std::vector<PaddingItem> kDefaultLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingItem> kDefaultGaps = {{75, 0, 111}};
  const bool fallback = lens.empty();
  const auto& ls = fallback ? kDefaultLens : lens;
  const auto& gs = fallback ? kDefaultGaps : gaps;
  PaddingPlan plan;
  for (const auto& it : ls) {
    const int64_t n = Draw(it);
    plan.lens.push_back(n);
    plan.total += n;
  }
  for (const auto& it : gs) plan.gaps.emplace_back(Draw(it));
  return plan;
}

}  // namespace orvane::transport::vless::encryption
