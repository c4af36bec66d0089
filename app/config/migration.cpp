#include "app/config/migration.h"

#include <filesystem>
#include <future>
#include <map>

#include "app/common/common.h"
#include "app/common/files.h"
#include "app/config/preferences.h"
#include "app/database/database.h"

namespace velora::manager {

namespace fs = std::filesystem;
using orvane::Error;
using orvane::Fail;

std::optional<json::object> PreferencesMigrationStore::getConfigMap() {
  return prefs_.getConfigMap();
}
int64_t PreferencesMigrationStore::getVersion() { return prefs_.getVersion(); }
std::optional<json::object> PreferencesMigrationStore::getBrannocConfigMap() {
  return prefs_.getBrannocConfigMap();
}
bool PreferencesMigrationStore::saveConfig(const models::Config& config) {
  return prefs_.saveConfig(config);
}
void PreferencesMigrationStore::setVersion() { prefs_.setVersion(); }
void PreferencesMigrationStore::clearBrannocConfig() { prefs_.clearBrannocConfig(); }
bool PreferencesMigrationStore::isAvailable() { return prefs_.isInit(); }
Status PreferencesMigrationStore::restore(const models::MigrationData& d) {
  if (d.profiles.empty() && d.scripts.empty() && d.rules.empty() && d.links.empty() &&
      d.proxyGroups.empty()) {
    return {};
  }
  return db_.restore(d.profiles, d.scripts, d.rules, d.links, d.proxyGroups);
}

bool safeLegacyFileId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return id.find("..") == std::string_view::npos;
}

namespace {

constexpr std::string_view kDamaged =
    "Local data is damaged. A reset is required to fix this issue.";

bool isLegacyLayout(const std::optional<json::object>& m) {
  return m && m->contains("proxiesStyle");
}

json::value valueOr(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? *v : json::value();
}

std::optional<std::string> textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

class IdMap {
 public:
  explicit IdMap(common::Snowflake& draw) : draw_(draw) {}
  Result<int64_t> map(const std::string& legacy) {
    if (auto it = ids_.find(legacy); it != ids_.end()) return it->second;
    auto id = draw_.id();
    if (!id) return Fail(id.error());
    ids_.emplace(legacy, *id);
    return *id;
  }
  std::optional<int64_t> known(const std::string& legacy) const {
    if (auto it = ids_.find(legacy); it != ids_.end()) return it->second;
    return std::nullopt;
  }

 private:
  common::Snowflake& draw_;
  std::map<std::string, int64_t> ids_;
};

Error legacyError(std::string_view what, const json::value& got) {
  return Error::New(std::string(what) + ": " + models::typeError("String", got).Text());
}

Status convertScripts(json::object& c, IdMap& ids, const std::string& targetDir,
                      models::MigrationData& out) {
  const json::array* list = nullptr;
  if (const json::value* s = c.if_contains("scripts");
      s && s->is_array() && !s->get_array().empty()) {
    list = &s->get_array();
  } else if (const json::value* props = c.if_contains("scriptProps"); props && props->is_object()) {
    if (const json::value* s = props->get_object().if_contains("scripts"); s && s->is_array()) {
      list = &s->get_array();
    }
  }
  if (list == nullptr) return {};
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    auto id = textOf(o, "id");
    auto content = textOf(o, "content");
    auto label = textOf(o, "label");
    if (!id || !content || !label) continue;
    auto newId = ids.map(*id);
    if (!newId) return Fail(newId.error());
    const std::string path =
        (fs::path(targetDir) / "scripts" / (std::to_string(*newId) + ".js")).string();
    if (auto st = common::writeFileAtomic(path, *content, 0600); !st) return Fail(st.error());
    models::Script script;
    script.id = *newId;
    script.label = *label;
    script.lastUpdateTime =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    out.scripts.push_back(std::move(script));
  }
  return {};
}

Result<models::Rule> parseLegacyRule(const json::object& item, IdMap& ids) {
  const json::value* id = item.if_contains("id");
  if (id == nullptr || !id->is_string()) {
    return Fail(legacyError("rule id", id ? *id : json::value()));
  }
  auto newId = ids.map(std::string(id->get_string()));
  if (!newId) return Fail(newId.error());
  std::string value = textOf(item, "value").value_or("");
  return models::Rule::parse(value, *newId);
}

Status convertRules(json::object& c, IdMap& ids, models::MigrationData& out) {
  json::value* rules = c.if_contains("rules");
  if (rules == nullptr || !rules->is_array()) return {};
  for (auto& item : rules->get_array()) {
    if (!item.is_object())
      return Fail(Error::New("legacy rule: " + models::typeError("Map", item).Text()));
    auto rule = parseLegacyRule(item.get_object(), ids);
    if (!rule) return Fail(rule.error());
    item.get_object()["id"] = rule->id;
    models::ProfileRuleLink link;
    link.ruleId = rule->id;
    out.links.push_back(link);
    out.rules.push_back(std::move(*rule));
  }
  return {};
}

void copyLegacyProfileFile(const std::string& oldId, int64_t newId, const std::string& sourceDir,
                           const std::string& targetDir) {
  // The old id comes from the stored settings: it names a file only when it cannot leave the
  // profiles folder.
  if (!safeLegacyFileId(oldId)) {
    common::log("Legacy profile id is no file name; its file is not copied",
                common::LogLevel::warning);
    return;
  }
  const fs::path from = fs::path(sourceDir) / "profiles" / (oldId + ".yaml");
  const fs::path to = fs::path(targetDir) / "profiles" / (std::to_string(newId) + ".yaml");
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return;
  // Profiles hold proxy credentials: the copy is owner-only whatever the old file allowed, and
  // written whole or not at all.
  auto content = common::readFile(from.string());
  orvane::Status st = content ? common::writeFileAtomic(to.string(), *content, 0600)
                              : orvane::Status(orvane::Fail(content.error()));
  if (!st)
    common::log("Legacy profile file not copied: " + st.error().Text(), common::LogLevel::warning);
}

Status convertProfiles(json::object& c, IdMap& ids, const std::string& sourceDir,
                       const std::string& targetDir, models::MigrationData& out) {
  json::value* profiles = c.if_contains("profiles");
  if (profiles == nullptr || !profiles->is_array()) return {};
  for (auto& item : profiles->get_array()) {
    if (!item.is_object()) continue;
    json::object& p = item.get_object();
    auto oldId = textOf(p, "id");
    if (!oldId) continue;
    auto newId = ids.map(*oldId);
    if (!newId) return Fail(newId.error());
    p["id"] = *newId;
    if (const json::value* ow = p.if_contains("overwrite"); ow && ow->is_object()) {
      const json::object overwrite = ow->get_object();
      if (const json::value* std_ = overwrite.if_contains("standardOverwrite");
          std_ && std_->is_object()) {
        const auto& so = std_->get_object();
        if (const json::value* added = so.if_contains("addedRules"); added && added->is_array()) {
          for (const auto& a : added->get_array()) {
            if (!a.is_object()) continue;
            auto rule = parseLegacyRule(a.get_object(), ids);
            if (!rule) return Fail(rule.error());
            models::ProfileRuleLink link;
            link.profileId = *newId;
            link.ruleId = rule->id;
            link.scene = models::RuleScene::added;
            out.links.push_back(link);
            out.rules.push_back(std::move(*rule));
          }
        }
        if (const json::value* dis = so.if_contains("disabledRuleIds"); dis && dis->is_array()) {
          for (const auto& d : dis->get_array()) {
            if (!d.is_string()) continue;
            auto known = ids.known(std::string(d.get_string()));
            if (!known) continue;
            models::ProfileRuleLink link;
            link.profileId = *newId;
            link.ruleId = *known;
            link.scene = models::RuleScene::disabled;
            out.links.push_back(link);
          }
        }
      }
      if (const json::value* sc = overwrite.if_contains("scriptOverwrite"); sc && sc->is_object()) {
        auto scriptId = textOf(sc->get_object(), "scriptId");
        std::optional<int64_t> mapped = scriptId ? ids.known(*scriptId) : std::nullopt;
        p["scriptId"] = mapped ? json::value(*mapped) : json::value();
      }
      p["overwriteType"] = valueOr(overwrite, "type");
    }
    copyLegacyProfileFile(*oldId, *newId, sourceDir, targetDir);
    auto profile = models::readRecord<models::Profile>(item);
    if (!profile) return Fail(profile.error());
    out.profiles.push_back(std::move(*profile));
  }
  return {};
}

}  // namespace

Result<models::MigrationData> convertLegacy(json::object c, const std::string& sourceDir,
                                            const std::string& targetDir, common::Snowflake& draw) {
  if (json::value* ac = c.if_contains("accessControl"); ac && ac->is_object()) {
    ac->get_object()["enable"] = valueOr(c, "isAccessControl");
    if (json::value* vpn = c.if_contains("vpnProps"); vpn && vpn->is_object()) {
      vpn->get_object()["accessControl"] = *ac;
    }
  }
  if (json::value* vpn = c.if_contains("vpnProps"); vpn && vpn->is_object()) {
    vpn->get_object()["accessControlProps"] = valueOr(vpn->get_object(), "accessControl");
  }
  c["davProps"] = valueOr(c, "dav");
  json::object settings;
  if (const json::value* s = c.if_contains("appSetting"); s && s->is_object())
    settings = s->get_object();
  settings["restoreStrategy"] = valueOr(settings, "recoveryStrategy");
  c["appSettingProps"] = std::move(settings);
  c["proxiesStyleProps"] = valueOr(c, "proxiesStyle");

  IdMap ids(draw);
  models::MigrationData out;
  if (auto st = convertScripts(c, ids, targetDir, out); !st) return Fail(st.error());
  if (auto st = convertRules(c, ids, out); !st) return Fail(st.error());
  if (auto st = convertProfiles(c, ids, sourceDir, targetDir, out); !st) return Fail(st.error());
  std::optional<int64_t> current;
  if (auto legacy = textOf(c, "currentProfileId")) current = ids.known(*legacy);
  c["currentProfileId"] = current ? json::value(*current) : json::value();
  out.configMap = std::move(c);
  return out;
}

Result<models::Config> Migration::run() {
  std::optional<json::object> stored = store_.getConfigMap();
  const int64_t version = store_.getVersion();
  if (version > kCurrentVersion) {
    return Fail(Error::New("Local data version " + std::to_string(version) + " is newer than " +
                           std::to_string(kCurrentVersion) + "."));
  }
  if (version == kCurrentVersion) {
    if (!stored) return models::Config{};
    json::value v(*stored);
    auto config = models::configRealFromJson(&v);
    if (config) {
      // A password equal to the one read back was stored readable: store it sealed now.
      const json::value* dav = stored->if_contains("davProps");
      if (dav == nullptr) dav = stored->if_contains("dav");
      if (dav && dav->is_object() && config->davProps) {
        auto plain = textOf(dav->get_object(), "password");
        if (plain && !plain->empty() && *plain == config->davProps->password &&
            !store_.saveConfig(*config)) {
          return Fail(Error::New("Failed to obfuscate the legacy WebDAV password"));
        }
      }
      return std::move(*config);
    }
    if (!isLegacyLayout(stored)) return Fail(Error::New(std::string(kDamaged)));
  }

  models::MigrationData data;
  bool legacyEngine = false;
  if (version >= 0) {
    std::optional<json::object> brannoc = store_.getBrannocConfigMap();
    legacyEngine = brannoc.has_value();
    if (isLegacyLayout(stored)) {
      json::object copy = *stored;
      if (brannoc) copy["patchBrannocConfig"] = *brannoc;
      // The conversion writes files and parses every rule: off the caller's thread.
      auto converted = std::async(std::launch::async, [copy = std::move(copy), this]() mutable {
                         return convertLegacy(std::move(copy), homeDir_, homeDir_, ids_);
                       }).get();
      if (!converted) return Fail(converted.error());
      data = std::move(*converted);
    } else if (!brannoc) {
      data.configMap = stored;
    } else {
      json::object copy = stored ? *stored : json::object();
      if (!copy.contains("patchBrannocConfig")) copy["patchBrannocConfig"] = *brannoc;
      data.configMap = std::move(copy);
    }
  } else {
    data.configMap = stored;
  }

  std::optional<json::value> configValue;
  if (data.configMap) configValue = json::value(*data.configMap);
  auto config = models::configRealFromJson(configValue ? &*configValue : nullptr);
  if (!config) return Fail(config.error());
  if (auto st = store_.restore(data); !st) return Fail(st.error());
  if (store_.saveConfig(*config)) {
    if (legacyEngine) store_.clearBrannocConfig();
    store_.setVersion();
  } else if (store_.isAvailable()) {
    return Fail(Error::New("Failed to save migrated preferences"));
  }
  return std::move(*config);
}

}  // namespace velora::manager
