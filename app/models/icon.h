// Decoding of icons stored as data URLs, with a small cache of the most recently used ones.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velora::models {

// Notice levels; the order is fixed (the notice view picks its icon by position).
enum class MessageLevel { info, success, warning, error };

class IconCache {
 public:
  static constexpr size_t kCapacity = 64;

  // The decoded bytes of a data-URL icon, or none. Texts without "base64," are never cached; a
  // text that failed to decode is cached as none and not decoded again while it stays.
  std::optional<std::string> decodeIcon(std::string_view text);

  size_t size() const { return entries_.size(); }
  bool contains(std::string_view text) const { return index_.count(std::string(text)) != 0; }
  // How many texts were actually decoded (cache misses), for tests.
  size_t decodes() const { return decodes_; }

 private:
  using Entry = std::pair<std::string, std::optional<std::string>>;
  std::list<Entry> entries_;  // most recently used at the back
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t decodes_ = 0;
};

// The application's one cache, used from the interface thread only.
IconCache& iconCache();

}  // namespace velora::models
