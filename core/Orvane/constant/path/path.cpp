/*
 * Builds the record of the home directory from the environment and answers path questions from it:
 * resolving, the safe-path check, names for downloads and the search for geo-data files. Start-up
 * reads the system through Environment, while Find lists the directory itself. mu_ guards the home
 * directory and the remembered file names, which can change later; the safe list and the unsafe
 * flag are fixed at construction and read without it.
 */
#include "constant/path/path.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/bytes/hex.h"
#include "common/strings/strings.h"
#include "common/structure/structure.h"

namespace orvane::constant::path {

Environment Environment::System() {
  Environment env;
  env.Getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.UserHomeDir = []() -> std::optional<std::string> {
    const char* h = std::getenv("HOME");
    // An empty HOME counts as unknown, which makes Load fall back to the working directory.
    if (!h || !*h) return std::nullopt;
    return std::string(h);
  };
  env.WorkingDir = [] {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string(".") : p.string();
  };
  env.Exists = [](const std::string& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    // A path that cannot be queried counts as missing. status follows links, so a link whose
    // target is gone is missing too.
    return !ec && st.type() != std::filesystem::file_type::not_found;
  };
  return env;
}

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

namespace {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest size, 16 bytes for MD5, so only the filled part of the buffer is
  // encoded, giving 32 hex digits.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return bytes::HexEncode(std::span<const uint8_t>(digest, len));
}

}  // namespace

Record Record::Load(const Rules& rules, const Environment& env) {
  std::string user_home;
  if (auto h = env.UserHomeDir()) {
    user_home = *h;
  } else {
    user_home = env.WorkingDir();
  }
  const bool allow_unsafe = ParseBool(env.Getenv("SKIP_SAFE_PATH_CHECK").value_or(""));
  std::string home = SlashJoin({user_home, ".config", "orvane"});
  // XDG_CONFIG_HOME matters only when the default is missing: with HOME=/home/u, an existing
  // /home/u/.config/orvane wins. If the variable is unset as well, the default stays although it
  // does not exist yet.
  if (!env.Exists(home)) {
    if (auto xdg = env.Getenv("XDG_CONFIG_HOME")) home = SlashJoin({*xdg, "orvane"});
  }
  std::vector<std::string> safe;
  // Entries are trimmed and blank ones dropped, so an unset SAFE_PATHS adds nothing.
  for (const auto& part : rules.SplitList(env.Getenv("SAFE_PATHS").value_or(""))) {
    std::string p = std::string(strings::TrimSpace(part));
    if (!p.empty()) safe.push_back(std::move(p));
  }
  return Record(rules, std::move(home), allow_unsafe, std::move(safe));
}

Record::Record(const Rules& rules, std::string home_dir, bool allow_unsafe_path,
               std::vector<std::string> safe_paths)
    : rules_(&rules),
      home_dir_(std::move(home_dir)),
      allow_unsafe_path_(allow_unsafe_path),
      safe_paths_(std::move(safe_paths)) {}

// A mutex cannot be copied, so the new record gets its own. The guarded fields are read through
// the locking accessors, so the caller must not already hold the other record's lock.
Record::Record(const Record& o)
    : rules_(o.rules_),
      home_dir_(o.HomeDir()),
      allow_unsafe_path_(o.allow_unsafe_path_),
      safe_paths_(o.safe_paths_),
      geoip_file_name_(o.GeoIPFileName()),
      geosite_file_name_(o.GeoSiteFileName()),
      asn_file_name_(o.ASNFileName()),
      bundle_file_name_(o.BundleFileName()) {}

void Record::SetHomeDir(std::string dir) {
  std::lock_guard lock(mu_);
  home_dir_ = std::move(dir);
}

std::string Record::HomeDir() const {
  std::lock_guard lock(mu_);
  return home_dir_;
}

std::string Record::Resolve(std::string_view p) const {
  if (rules_->IsAbs(p)) return std::string(p);
  return rules_->Join({HomeDir(), p});
}

std::vector<std::string> Record::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

bool Record::IsSafePath(std::string_view p) const {
  if (allow_unsafe_path_) return true;
  const std::string resolved = Resolve(p);
  // One accepting base is enough, and a base for which Rel gives no result is passed over. A
  // relative path has already been joined to the home directory by Resolve.
  for (const auto& base : SafePaths()) {
    auto rel = rules_->Rel(base, resolved);
    if (rel && rules_->IsLocal(*rel)) return true;
  }
  return false;
}

Error Record::ErrNotSafePath(std::string_view p) const {
  std::string list = "[";
  const auto paths = SafePaths();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) list += ' ';
    list += paths[i];
  }
  list += ']';
  return Errorf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", p,
                list);
}

// The same key gives the same file name on each run, and characters of the key that a file name
// cannot hold do not matter.
std::string Record::GetPathByHash(std::string_view dir, std::string_view key) const {
  const std::string hash = Md5Hex(key);
  return rules_->Join({HomeDir(), dir, hash});
}

std::string Record::Cache() const { return SlashJoin({HomeDir(), "cache.db"}); }

std::string Record::GetAssetLocation(std::string_view file) const {
  return SlashJoin({HomeDir(), file});
}

// Three outcomes: nullopt when the directory cannot be opened, an empty string when no name
// matches, else the name as spelled on disk. Callers turn the first into an empty path and the
// second into a default.
std::optional<std::string> Record::Find(const std::vector<std::string_view>& names) const {
  std::error_code ec;
  std::filesystem::directory_iterator it(HomeDir(), ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    // symlink_status looks at the link itself, so a link is kept as a candidate whatever it points
    // to.
    const bool dir = it->symlink_status(sec).type() == std::filesystem::file_type::directory;
    entries.emplace_back(it->path().filename().string(), dir);
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The sorted entries
  // decide, not the order of the wanted names: Country.mmdb comes before geoip.db because capitals
  // sort first.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, dir] : entries) {
    if (dir) continue;
    for (auto want : names)
      if (structure::EqualFold(name, want)) return name;
  }
  return std::string();  // listed, nothing found
}

std::string Record::Lookup(const std::vector<std::string_view>& names, std::string* remembered,
                           bool fallback_to_remembered, std::string_view fallback) {
  // Must run before the lock is taken: Find calls HomeDir, which locks the same non-recursive
  // mutex. For that reason the code below reads home_dir_ directly.
  auto found = Find(names);
  if (!found) return "";
  std::lock_guard lock(mu_);
  if (!found->empty()) {
    if (remembered) *remembered = *found;
    return SlashJoin({home_dir_, *found});
  }
  // With fallback_to_remembered, remembered must not be null. If asn.mmdb was found once and then
  // deleted, ASN still returns that spelling, while GeoIP returns to GeoIP.dat.
  return SlashJoin({home_dir_, fallback_to_remembered ? std::string_view(*remembered) : fallback});
}

// Unlike the lookups below, this one remembers nothing, so it can be const; without a match it
// names geoip.orvanedb, which need not exist.
std::string Record::MMDB() const {
  auto found = Find({"Country.mmdb", "geoip.db", "geoip.orvanedb"});
  if (!found) return "";
  return SlashJoin({HomeDir(), found->empty() ? std::string("geoip.orvanedb") : *found});
}

std::string Record::ASN() { return Lookup({"ASN.mmdb"}, &asn_file_name_, true, {}); }
std::string Record::GeoIP() { return Lookup({"GeoIP.dat"}, &geoip_file_name_, false, "GeoIP.dat"); }
std::string Record::GeoSite() {
  return Lookup({"GeoSite.dat"}, &geosite_file_name_, false, "GeoSite.dat");
}
std::string Record::BundleVBX() { return Lookup({"BundleVBX.7z"}, &bundle_file_name_, true, {}); }

std::string Record::GeoIPFileName() const {
  std::lock_guard lock(mu_);
  return geoip_file_name_;
}
std::string Record::GeoSiteFileName() const {
  std::lock_guard lock(mu_);
  return geosite_file_name_;
}
std::string Record::ASNFileName() const {
  std::lock_guard lock(mu_);
  return asn_file_name_;
}
std::string Record::BundleFileName() const {
  std::lock_guard lock(mu_);
  return bundle_file_name_;
}

}  // namespace orvane::constant::path
