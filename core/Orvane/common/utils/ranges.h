// Sets of unsigned numbers written as short texts: "443", "1000-2000", "443/8443-8450", "200,302".
//
// Ports, DSCP values, HTTP status codes, user ids and intervals are restricted this way. A list
// keeps its ranges in the order written (neither sorted nor merged); the empty list means no
// restriction. Bounds larger than the number type can hold are refused rather than cut to their
// low bits, so "70000" is an error for a 16-bit list instead of silently meaning 4464.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/strings/strings.h"

namespace orvane::utils {

// The package's range error; the too-many-ranges error wraps it.
const Error& ErrIntRanges();

template <std::unsigned_integral T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  constexpr bool LeftContains(T v) const { return start_ <= v && v < end_; }
  constexpr bool RightContains(T v) const { return start_ < v && v <= end_; }
  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }

  // "80" for a single value, "1000-2000" otherwise.
  std::string String() const {
    if (start_ == end_) return std::to_string(start_);
    return std::to_string(start_) + "-" + std::to_string(end_);
  }

  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// The range from the smaller to the larger of a and b.
template <std::unsigned_integral T>
constexpr Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>(a, b) : Range<T>(b, a);
}

template <std::unsigned_integral T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}

  // True for the empty list, or when some range holds v (ends included).
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Calls visit(v) for every value of every range, in list order and increasing within a range,
  // until visit returns false.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : ranges_) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;  // also stops at T's maximum instead of wrapping
      }
    }
  }

  // "*" for the empty list, else the ranges joined with "/".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out.push_back('/');
      out += ranges_[i].String();
    }
    return out;
  }

  // The ranges sorted by start with overlapping and adjacent ones joined. Reorders this list.
  IntRanges Merge() {
    if (ranges_.empty()) return {};
    std::sort(ranges_.begin(), ranges_.end(),
              [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    std::vector<utils::Range<T>> out;
    utils::Range<T> cur = ranges_[0];
    for (size_t i = 1; i < ranges_.size(); ++i) {
      const auto& next = ranges_[i];
      if (cur.End() == std::numeric_limits<T>::max() ||
          next.Start() <= static_cast<T>(cur.End() + 1)) {
        cur = utils::Range<T>(cur.Start(), std::max(cur.End(), next.End()));
      } else {
        out.push_back(cur);
        cur = next;
      }
    }
    out.push_back(cur);
    return IntRanges(std::move(out));
  }

  const std::vector<utils::Range<T>>& ranges() const { return ranges_; }
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace detail {

// Decimal digits only, at most 2^64-1.
bool ParseUint64(std::string_view s, uint64_t& out);
// The list text split into its parts ("," read as "/"); fails above 28 parts.
Result<std::vector<std::string_view>> SplitRanges(std::string_view s);

}  // namespace detail

// Reads one number for a range of T: decimal digits only and no larger than T's maximum.
template <std::unsigned_integral T>
bool ParseUnsigned(std::string_view s, T& out) {
  uint64_t v = 0;
  if (!detail::ParseUint64(s, v) || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

// Reads one range text: "80", "1000-2000", "[1000-2000]", " 2000 - 1000 " (the ends may be
// written in either order). A blank text is the range 0-0.
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  std::string_view s = strings::TrimSpace(text);
  if (s.empty()) return Range<T>(0, 0);
  std::string_view parts[3];
  size_t n = 0;
  for (size_t pos = 0;;) {
    size_t dash = s.find('-', pos);
    if (n == 3) return Fail(Errorf("invalid range: %s", s));
    parts[n++] = s.substr(pos, dash == std::string_view::npos ? dash : dash - pos);
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (n > 2) return Fail(Errorf("invalid range: %s", s));
  T start = 0;
  if (!ParseUnsigned(strings::Trim(parts[0], "[] "), start)) {
    return Fail(Errorf("invalid range: %s", s));
  }
  if (n == 1) return Range<T>(start, start);
  T end = 0;
  if (!ParseUnsigned(strings::Trim(parts[1], "[] "), end)) {
    return Fail(Errorf("invalid range: %s", s));
  }
  return NewRange(start, end);
}

// Reads a list of range texts; empty items are skipped and the first bad item ends the reading.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string_view> items) {
  std::vector<Range<T>> out;
  for (std::string_view item : items) {
    if (item.empty()) continue;
    auto r = NewUnsignedRange<T>(item);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return IntRanges<T>(std::move(out));
}

template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& items) {
  std::vector<std::string_view> views(items.begin(), items.end());
  return NewUnsignedRangesFromList<T>(std::span<const std::string_view>(views));
}

// Reads a list text: ranges separated by "/" or ",", at most 28 of them; "" and "*" are the
// empty list (no restriction).
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto parts = detail::SplitRanges(text);
  if (!parts) return Fail(parts.error());
  return NewUnsignedRangesFromList<T>(std::span<const std::string_view>(*parts));
}

}  // namespace orvane::utils
