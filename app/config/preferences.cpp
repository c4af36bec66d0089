#include "app/config/preferences.h"

#include <filesystem>

#include "app/common/common.h"
#include "app/common/files.h"
#include "app/models/json_writer.h"

namespace velora::manager {

namespace fs = std::filesystem;

bool Preferences::openLocked() {
  if (opened_) return available_;
  opened_ = true;
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    available_ = !ec;
    return available_;
  }
  auto text = common::readFile(path_);
  if (!text) {
    common::log("Preferences unavailable: " + text.error().Text(), common::LogLevel::warning);
    return false;
  }
  auto v = models::parseJson(*text);
  if (!v || !v->is_object()) {
    common::log("Preferences unavailable: " +
                    (v ? std::string("the file holds no object") : v.error().Text()),
                common::LogLevel::warning);
    return false;
  }
  data_ = std::move(v->get_object());
  available_ = true;
  return true;
}

bool Preferences::writeLocked(const json::object& next) {
  models::JsonWriter w;
  w.value(next);
  if (auto st = common::writeFileAtomic(path_, w.text(), 0600); !st) {
    common::log("Preferences write failed: " + st.error().Text(), common::LogLevel::warning);
    return false;
  }
  data_ = next;
  return true;
}

bool Preferences::isInit() {
  std::lock_guard lock(mu_);
  return openLocked();
}

std::optional<json::object> Preferences::mapLocked(std::string_view key, std::string_view what) {
  if (!openLocked()) return std::nullopt;
  const json::value* v = data_.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::string failure;
  if (!v->is_string()) {
    failure = models::typeError("String", *v).Text();
  } else {
    auto parsed = models::parseJson(v->get_string());
    if (parsed && parsed->is_object()) return std::move(parsed->get_object());
    failure = parsed ? models::typeError("Map", *parsed).Text() : parsed.error().Text();
  }
  common::log(std::string(what) + " error " + failure, common::LogLevel::warning);
  return std::nullopt;
}

std::optional<json::object> Preferences::getConfigMap() {
  std::lock_guard lock(mu_);
  return mapLocked("config", "getConfigMap");
}

std::optional<json::object> Preferences::getBrannocConfigMap() {
  std::lock_guard lock(mu_);
  return mapLocked("brannoc_config", "getBrannocConfigMap");
}

bool Preferences::saveConfig(const models::Config& config) {
  std::lock_guard lock(mu_);
  if (!openLocked()) return false;
  json::object next = data_;
  next["config"] = models::toJson(config);
  return writeLocked(next);
}

int64_t Preferences::getVersion() {
  std::lock_guard lock(mu_);
  if (!openLocked()) return 0;
  const json::value* v = data_.if_contains("version");
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64())
    return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  return 0;
}

void Preferences::setVersion() {
  std::lock_guard lock(mu_);
  if (!openLocked()) return;
  json::object next = data_;
  next["version"] = kCurrentVersion;
  writeLocked(next);
}

void Preferences::clearBrannocConfig() {
  std::lock_guard lock(mu_);
  if (!openLocked() || !data_.contains("brannoc_config")) return;
  json::object next = data_;
  next.erase("brannoc_config");
  if (!writeLocked(next)) {
    common::log("clearBrannocConfig error the preferences file could not be written",
                common::LogLevel::warning);
  }
}

}  // namespace velora::manager
