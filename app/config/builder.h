// The builder of the final engine configuration: the profile's configuration as the core parsed
// it, with every engine setting the application owns written over it, provider files confined to
// the profile's folder, and the application's rules and groups merged in; serialised as YAML.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/patch.h"
#include "app/models/rule.h"
#include "common/errors/error.h"

namespace velora::manager {

namespace json = boost::json;
using orvane::Result;

struct MakeRealProfileState {
  std::string profilesPath;
  int64_t profileId = 0;
  json::object rawConfig;
  models::PatchBrannocConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<models::ProxyGroup> proxyGroups;
  std::vector<models::Rule> rules;
  std::vector<models::Rule> addedRules;
  std::string defaultUA;
  std::vector<std::string> authentication;
  std::optional<std::string> matchTarget;
  // The geographic databases found in the engine's home directory (geoDataIn). Without them the
  // application's own DNS settings leave out the entries that need them, so that a first start
  // works before any has been downloaded; a profile's own needs stay as written.
  bool haveGeoSite = true;
  bool haveGeoIp = true;

  bool operator==(const MakeRealProfileState&) const = default;
};

struct GeoDataPresence {
  bool geoSite = false;
  bool geoIp = false;  // the country database the engine reads for GeoIP matches
};
// Looks for the files under the names the engine takes, ignoring case; an empty file counts as
// missing (the engine would download it again).
GeoDataPresence geoDataIn(const std::string& homeDir);

// The working map of the build (exposed for tests and the benchmark); its only side effect is
// the move of legacy provider files inside the profile's provider folder.
Result<json::object> makeRealProfileMap(MakeRealProfileState state);
// The whole build: the map written as YAML.
Result<std::string> makeRealProfile(MakeRealProfileState state);

// The argument of the core's updateConfig: the engine settings that change without a rebuild.
json::object makeUpdateParams(const models::PatchBrannocConfig& patch,
                              const std::vector<std::string>& authentication);

// The provider file of one provider: profilesPath/providers/<id>/<kind>/<md5 of identity>.
std::string providerFilePath(const std::string& profilesPath, int64_t profileId,
                             std::string_view kind, std::string_view identity);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string toMd5(std::string_view text);

}  // namespace velora::manager
