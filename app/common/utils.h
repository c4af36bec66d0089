// The small helpers that screens and actions share: random identifiers, dates and relative times,
// locale names, the text-scale sizes and the list and map helpers. Qt-free.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora::common {

// 16 bytes of a plain (non-cryptographic) generator with the version-4 and variant bits, as
// 8-4-4-4-12 lower-case hexadecimal groups. Not for secrets.
std::string uuidV4();

using WallTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DD" of a point in local time.
std::string show(WallTime t);
bool isBeforeNow(WallTime t, WallTime now = std::chrono::system_clock::now());

// A message table lookup: the text of a key with its arguments filled in. The localization layer
// provides it; the helpers here only choose the key and its arguments.
using Messages =
    std::function<std::string(std::string_view key, const std::vector<std::string>& args)>;

// "unknown" for a time in 1970 or earlier (a time never set), else yearsAgo, monthsAgo, daysAgo,
// hoursAgo, justNow or minutesAgo with the whole count.
std::string getLastUpdateTimeDesc(WallTime t, const Messages& messages,
                                  WallTime now = std::chrono::system_clock::now());

struct Locale {
  std::string languageCode;
  std::optional<std::string> scriptCode;
  std::optional<std::string> countryCode;
  bool operator==(const Locale&) const = default;
};
// "en" -> language; "zh_CN" -> language and country; "zh_Hans_CN" -> language, script, country;
// none for no (or an empty) text or any other number of parts.
std::optional<Locale> getLocaleForString(const std::optional<std::string>& text);

// Sizes that follow the user's text scale: ap grows by half of the scale's excess, mAp never
// grows beyond the size itself.
inline double ap(double size, double textScale) { return size * ((textScale - 1) * 0.5 + 1); }
inline double mAp(double size, double textScale) { return size * std::min(textScale, 1.0); }

inline bool isSvg(std::string_view s) { return s.ends_with(".svg"); }

// truncate: keeps the newest max items (the last ones); 0 keeps all.
template <class T>
void truncate(std::vector<T>& list, size_t max) {
  if (max != 0 && list.size() > max) list.erase(list.begin(), list.end() - max);
}

// copyAndPut: a copy in which the first item passing test is replaced by item, or, when none
// passes, item inserted at the front.
template <class T, class Test>
std::vector<T> copyAndPut(const std::vector<T>& list, T item, Test test) {
  std::vector<T> out = list;
  for (auto& v : out) {
    if (test(v)) {
      v = std::move(item);
      return out;
    }
  }
  out.insert(out.begin(), std::move(item));
  return out;
}

// safeLast: the last item, or the value-initialised item (zero traffic) for an empty list.
template <class T>
T safeLast(const std::vector<T>& list) {
  return list.empty() ? T{} : list.back();
}

// updateCacheValue: the value under key, computed and stored first when missing.
template <class K, class V, class Compute>
V& updateCacheValue(std::map<K, V>& cache, const K& key, Compute compute) {
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, compute()).first;
  return it->second;
}

// chunks: consecutive lists of size items, the last one shorter (size 0 gives one list).
template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& list, size_t size) {
  std::vector<std::vector<T>> out;
  if (size == 0) size = list.size() == 0 ? 1 : list.size();
  for (size_t i = 0; i < list.size(); i += size) {
    out.emplace_back(list.begin() + i, list.begin() + std::min(list.size(), i + size));
  }
  return out;
}

// separated: the items with separator between each two.
template <class T>
std::vector<T> separated(const std::vector<T>& list, const T& separator) {
  std::vector<T> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(separator);
    out.push_back(list[i]);
  }
  return out;
}

// fill: the first count items, padded with filler(index) for each missing position.
template <class T, class Filler>
std::vector<T> fill(const std::vector<T>& list, size_t count, Filler filler) {
  std::vector<T> out(list.begin(), list.begin() + std::min(count, list.size()));
  for (size_t i = out.size(); i < count; ++i) out.push_back(filler(i));
  return out;
}

}  // namespace velora::common
