// The preferences store: one JSON object of keys in shared_preferences.json, read into memory when
// first used and written through on every change. The stored settings hold credentials (local
// proxy login, WebDAV), so the file is written owner-only through a temporary file and a rename.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/models/config.h"

namespace velora::manager {

namespace json = boost::json;

class Preferences {
 public:
  static constexpr int64_t kCurrentVersion = 1;

  explicit Preferences(std::string path) : path_(std::move(path)) {}

  // Whether the store opened; a store that failed to open stays unavailable for the run and every
  // operation gives its neutral result.
  bool isInit();
  std::optional<json::object> getConfigMap();
  bool saveConfig(const models::Config& config);
  int64_t getVersion();
  void setVersion();
  std::optional<json::object> getBrannocConfigMap();
  void clearBrannocConfig();

  const std::string& path() const { return path_; }

 private:
  bool openLocked();
  std::optional<json::object> mapLocked(std::string_view key, std::string_view what);
  bool writeLocked(const json::object& next);

  std::string path_;
  std::mutex mu_;
  bool opened_ = false;
  bool available_ = false;
  json::object data_;
};

}  // namespace velora::manager
