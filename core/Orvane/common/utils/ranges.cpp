/*
 * Holds the parts of range parsing that do not depend on the number type, which the templates in
 * the header call for every width.
 */
#include "common/utils/ranges.h"

#include "common/strings/strings.h"

namespace orvane::utils {

const Error& ErrIntRanges() {
  static const Error e = Error::New("intRanges error");
  return e;
}

namespace detail {

bool ParseUint64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The digit loop rules out signs and spaces, so what can still fail here is a value above
  // 2^64-1.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Result<std::vector<std::string_view>> SplitRanges(std::string_view text) {
  constexpr size_t kMaxRanges = 28;
  std::string_view s = strings::TrimSpace(text);
  std::vector<std::string_view> parts;
  if (s.empty() || s == "*") return parts;
  size_t pos = 0;
  for (;;) {
    size_t sep = s.find_first_of(",/", pos);
    parts.push_back(s.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    // Counted before empty parts are dropped, so 28 numbers with a trailing comma make 29 parts
    // and fail.
    if (parts.size() > kMaxRanges) {
      return Fail(Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return parts;
}

}  // namespace detail
}  // namespace orvane::utils
