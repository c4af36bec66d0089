/*
 * Keeps decoded icons in least-recently-used order, with a list for the order and a map of list
 * iterators for the lookup.
 */
#include "app/models/icon.h"

#include "app/common/common.h"

namespace velora::models {

std::optional<std::string> IconCache::decodeIcon(std::string_view text) {
  if (text.find("base64,") == std::string_view::npos) return std::nullopt;
  std::string key(text);
  if (auto it = index_.find(key); it != index_.end()) {
    // Splicing moves the node to the back without invalidating the iterator held in the index.
    entries_.splice(entries_.end(), entries_, it->second);
    return it->second->second;
  }
  if (entries_.size() >= kCapacity) {
    // The index goes first because its key is read from the front node.
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
  ++decodes_;
  auto bytes = common::getBase64(text);
  entries_.emplace_back(key, bytes);
  index_[key] = std::prev(entries_.end());
  return bytes;
}

IconCache& iconCache() {
  static IconCache c;
  return c;
}

}  // namespace velora::models
