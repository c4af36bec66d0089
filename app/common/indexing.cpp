/*
 * Generates runs of text keys by counting up an integer part whose head letter encodes its length.
 * Each key is checked and cut into integer part and fraction, then the integer part is
 * incremented; once no larger integer exists, the run goes on by extending the fraction through
 * midpoint. The checks build on one another, with integerLength at the bottom.
 */
#include "app/common/indexing.h"

#include <stdexcept>

namespace velora::common {

using orvane::Fail;
using orvane::Result;
using orvane::Status;

namespace {

// The digits stand in ascending ASCII order, so comparing bytes compares digit values; another
// order would break the sort.
constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int digitValue(char c) {
  size_t p = kDigits.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

const std::string& smallestInteger() {
  static const std::string s = "A" + std::string(26, '0');
  return s;
}

}  // namespace

// The length counts the head itself: 'a' gives 2 and 'z' 27, while 'Z' gives 2 and 'A' 27. Longer
// parts thus sort higher from 'a' up and lower from 'Z' down.
Result<size_t> Indexing::integerLength(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<size_t>(head - 'a' + 2);
  if (head >= 'A' && head <= 'Z') return static_cast<size_t>('Z' - head + 2);
  return Fail(std::string("Invalid order key head: ") + head);
}

Result<std::string> Indexing::integerPart(std::string_view key) {
  if (key.empty()) return Fail(std::string("Invalid order key: ") + std::string(key));
  auto len = integerLength(key[0]);
  if (!len) return Fail(len.error());
  if (*len > key.size()) return Fail("Invalid order key: " + std::string(key));
  return std::string(key.substr(0, *len));
}

Status Indexing::validateInteger(std::string_view part) {
  if (part.empty()) return Fail("Invalid integer part of order key: ");
  auto len = integerLength(part[0]);
  if (!len) return Fail(len.error());
  if (*len != part.size()) return Fail("Invalid integer part of order key: " + std::string(part));
  return {};
}

Status Indexing::validateOrderKey(std::string_view key) {
  if (key == smallestInteger()) return Fail("Invalid order key: " + std::string(key));
  auto ip = integerPart(key);
  if (!ip) return Fail(ip.error());
  std::string_view fraction = key.substr(ip->size());
  // A trailing '0' is refused because it leaves no gap: no text sorts between "a0V" and "a0V0".
  if (!fraction.empty() && fraction.back() == '0') {
    return Fail("Invalid order key: " + std::string(key));
  }
  return {};
}

Result<std::optional<std::string>> Indexing::incrementInteger(std::string_view part) {
  if (auto st = validateInteger(part); !st) return Fail(st.error());
  char head = part[0];
  std::string digits(part.substr(1));
  bool carry = true;
  // Adds one from the right: "a9" becomes "aA" at once, while in "bzz" both digits wrap to '0' and
  // the carry reaches the head.
  for (int i = static_cast<int>(digits.size()) - 1; carry && i >= 0; --i) {
    int d = digitValue(digits[i]) + 1;
    if (d == 62) {
      digits[i] = '0';
    } else {
      digits[i] = kDigits[d];
      carry = false;
    }
  }
  if (!carry) return std::optional<std::string>(head + digits);
  if (head == 'Z') return std::optional<std::string>("a0");
  if (head == 'z') return std::optional<std::string>();
  char next = static_cast<char>(head + 1);
  // Above 'a' the next head needs one digit more, so "az" becomes "b00"; up to 'Z' it needs one
  // fewer, so "Yzz" becomes "Z0".
  if (next > 'a') {
    digits.push_back('0');
  } else {
    digits.pop_back();
  }
  return std::optional<std::string>(next + digits);
}

Result<std::string> Indexing::midpoint(std::string_view fraction) {
  if (!fraction.empty() && fraction.back() == '0') {
    return Fail("Trailing zeros are not allowed: " + std::string(fraction) + ", null");
  }
  std::string out;
  // Descend through leading "z" digits iteratively: each adds the digit and recurses on the rest.
  for (;;) {
    int d = fraction.empty() ? 0 : digitValue(fraction[0]);
    if (d < 0) return Fail("Invalid order key: " + std::string(fraction));
    // Picks the digit halfway to 62, rounded up: an empty fraction counts as 0 and gives 63 / 2 =
    // 31, 'V'; "V" gives 94 / 2 = 47, 'l'. A 'z' (61) leaves no room, so it is kept and the next
    // digit decides.
    if (62 - d > 1) {
      out += kDigits[(d + 63) / 2];
      return out;
    }
    out += fraction[0];
    fraction.remove_prefix(1);
  }
}

std::vector<std::string> Indexing::generateNKeysBetween(long n) {
  std::vector<std::string> keys;
  if (n < 1) return keys;
  keys.reserve(static_cast<size_t>(n));
  keys.emplace_back("a0");
  for (long i = 1; i < n; ++i) {
    const std::string& current = keys.back();
    // A run that starts at "a0" never meets an invalid key; a failure here is a fault of this code.
    if (auto st = validateOrderKey(current); !st) throw std::logic_error(st.error().Text());
    auto ip = integerPart(current);
    if (!ip) throw std::logic_error(ip.error().Text());
    std::string_view fraction = std::string_view(current).substr(ip->size());
    auto inc = incrementInteger(*ip);
    if (!inc) throw std::logic_error(inc.error().Text());
    if (*inc) {
      keys.push_back(std::move(**inc));
    } else {
      auto mid = midpoint(fraction);
      if (!mid) throw std::logic_error(mid.error().Text());
      keys.push_back(*ip + *mid);
    }
  }
  return keys;
}

}  // namespace velora::common
