// A profile (one configuration source) with its subscription usage, its links to rules, override
// scripts, and the bundle of old data that the legacy migration restores.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/models/codec.h"
#include "app/models/rule.h"

namespace velora::models {

enum class OverwriteType { standard, script, custom };
VELORA_ENUM_NAMES(OverwriteType, "standard", "script", "custom");

enum class RuleScene { added, disabled, custom };
VELORA_ENUM_NAMES(RuleScene, "added", "disabled", "custom");

struct SubscriptionInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;

  static const RecordDesc<SubscriptionInfo>& descriptor();
  bool operator==(const SubscriptionInfo& o) const { return recordEqual(*this, o); }
  // Parses a "subscription-userinfo" header value; no header gives all zeros.
  static SubscriptionInfo formHString(const std::optional<std::string>& header);
};

struct Profile {
  int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  OrderedMap<std::string, std::string> selectedMap;
  OrderedSet<std::string> unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<int64_t> scriptId;
  std::optional<std::string> matchTarget;
  std::optional<int64_t> order;

  static const RecordDesc<Profile>& descriptor();
  bool operator==(const Profile& o) const { return recordEqual(*this, o); }
  // A new profile for the account's service configuration.
  static Result<Profile> normal(common::Snowflake& ids);
};

const Profile* getProfile(const std::vector<Profile>& profiles, std::optional<int64_t> id);
// A copy of the profile whose label is unique among the list (its own entry never conflicts).
Profile optimizeLabel(const std::vector<Profile>& profiles, const Profile& profile);

struct ProfileRuleLink {
  std::optional<int64_t> profileId;
  int64_t ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;

  static const RecordDesc<ProfileRuleLink>& descriptor();
  bool operator==(const ProfileRuleLink& o) const { return recordEqual(*this, o); }
};
// "profileId_ruleId_scene" of the parts that are present.
std::string key(const ProfileRuleLink& link);

struct Script {
  int64_t id = 0;
  std::string label;
  DateTime lastUpdateTime{};

  static const RecordDesc<Script>& descriptor();
  bool operator==(const Script& o) const { return recordEqual(*this, o); }
};
// The script's file below the home directory, and its text (none when the file is missing).
std::string path(const Script& s, std::string_view homeDir);
Result<std::optional<std::string>> content(const Script& s, std::string_view homeDir);

struct MigrationData {
  std::optional<json::object> configMap;
  std::vector<Rule> rules;
  std::vector<Script> scripts;
  std::vector<Profile> profiles;
  std::vector<ProfileRuleLink> links;
  std::vector<ProxyGroup> proxyGroups;
};

}  // namespace velora::models
