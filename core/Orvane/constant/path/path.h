// The engine's home directory: where the configuration, the cache file, downloaded providers and
// the geo-data files live, and the rule that decides which paths the engine may touch: a path from
// a configuration or a controller request is safe only inside the home directory or inside one of
// the directories listed in SAFE_PATHS (unless SKIP_SAFE_PATH_CHECK is true).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "constant/path/rules.h"

namespace orvane::constant::path {

// What start-up reads from the system; replaceable so that every rule is testable.
struct Environment {
  std::function<std::optional<std::string>(const std::string&)> Getenv;
  // The user's home directory, or nullopt when the system cannot tell.
  std::function<std::optional<std::string>()> UserHomeDir;
  std::function<std::string()> WorkingDir;
  std::function<bool(const std::string&)> Exists;
  // The real process environment and file system.
  static Environment System();
};

class Record {
 public:
  // Start-up: home from the environment (see Load), configFile "config.yaml".
  static Record Load(const Rules& rules, const Environment& env);
  Record(const Rules& rules, std::string home_dir, bool allow_unsafe_path,
         std::vector<std::string> safe_paths);
  Record(const Record& other);

  void SetHomeDir(std::string dir);
  std::string HomeDir() const;
  std::string Config() const { return config_file_; }
  bool AllowUnsafePath() const { return allow_unsafe_path_; }

  // Resolve keeps an absolute path and joins a relative one to the home directory.
  std::string Resolve(std::string_view p) const;
  bool IsSafePath(std::string_view p) const;
  // SafePaths: the home directory, then the SAFE_PATHS entries.
  std::vector<std::string> SafePaths() const;
  // ErrNotSafePath is the error callers report for a refused path.
  Error ErrNotSafePath(std::string_view p) const;
  // GetPathByHash names a downloaded file: home/dir/md5(key) in lower-case hex.
  std::string GetPathByHash(std::string_view dir, std::string_view key) const;

  std::string Cache() const;
  std::string GetAssetLocation(std::string_view file) const;
  // Geo-data files, found in the home directory ignoring letter case; "" when it cannot be read.
  std::string MMDB() const;
  std::string ASN();
  std::string GeoIP();
  std::string GeoSite();
  std::string BundleVBX();

  // The names under which the files were last found ("GeoIP.dat" etc. until then).
  std::string GeoIPFileName() const;
  std::string GeoSiteFileName() const;
  std::string ASNFileName() const;
  std::string BundleFileName() const;

 private:
  std::optional<std::string> Find(const std::vector<std::string_view>& names) const;
  std::string Lookup(const std::vector<std::string_view>& names, std::string* remembered,
                     bool fallback_to_remembered, std::string_view fallback);

  const Rules* rules_;
  mutable std::mutex mu_;
  std::string home_dir_;
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;
  std::string geoip_file_name_ = "GeoIP.dat";
  std::string geosite_file_name_ = "GeoSite.dat";
  std::string asn_file_name_ = "ASN.mmdb";
  std::string bundle_file_name_ = "BundleVBX.7z";
};

// The engine's root makes one record at start-up (Record::Load with HostRules() and
// Environment::System()) and hands it to every part that resolves or checks a path.
using RecordPtr = std::shared_ptr<Record>;

// ParseBool reads "1", "t", "T", "TRUE", "true" and "True" as true, anything else as false.
bool ParseBool(std::string_view s);

}  // namespace orvane::constant::path
