#include "app/config/paths.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <filesystem>
#include <random>

namespace velora::manager {

namespace fs = std::filesystem;

namespace {
std::string join(std::string_view a, std::string_view b) {
  return (fs::path(std::string(a)) / std::string(b)).string();
}
}  // namespace

std::string AppPath::databasePath() const { return join(homeDir, "database.sqlite"); }
std::string AppPath::configFilePath() const { return join(homeDir, "config.yaml"); }
std::string AppPath::sharedPreferencesPath() const {
  return join(homeDir, "shared_preferences.json");
}
std::string AppPath::lockFilePath() const { return join(homeDir, "Pondel.lock"); }
std::string AppPath::profilesPath() const { return join(homeDir, "profiles"); }
std::string AppPath::getProfilePath(std::string_view id) const {
  return join(profilesPath(), std::string(id) + ".yaml");
}
std::string AppPath::getProvidersRootPath() const { return join(profilesPath(), "providers"); }
std::string AppPath::getProviderDirPath(int64_t profileId, std::string_view kind) const {
  return join(join(getProvidersRootPath(), std::to_string(profileId)), kind);
}
orvane::Status AppPath::ensureProviderDirs(int64_t profileId) const {
  for (std::string_view kind : {"proxies", "rules"}) {
    std::error_code ec;
    fs::create_directories(getProviderDirPath(profileId, kind), ec);
    if (ec) return orvane::Fail(orvane::Error::New("create provider folder: " + ec.message()));
  }
  return {};
}
std::string AppPath::scriptsDirPath() const { return join(homeDir, "scripts"); }
std::string AppPath::getScriptPath(std::string_view id) const {
  return join(scriptsDirPath(), std::string(id) + ".js");
}
std::string AppPath::tempFilePath() const { return join(tempDir, "temp" + uniqueId()); }
std::string AppPath::corePath() const { return join(executableDir, "VeloraCore"); }
std::string AppPath::helperPath() const { return join(executableDir, "VeloraHelper"); }

std::string uniqueId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string out = std::to_string(micros);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 8; ++i) out += static_cast<char>('a' + letter(rng));
  return out;
}

namespace {

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string percentDecode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parameters of a header value: "type; a=b; c=\"d;e\"". Names are compared without case.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    size_t eq = v.find_first_of("=;", i);
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = trimmed(v.substr(i, eq - i));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    std::string value;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        value += v[j++];
      }
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      value = trimmed(v.substr(j, end == std::string_view::npos ? v.npos : end - j));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  auto params = parameters(*header);
  for (const auto& [name, value] : params) {
    if (name != "filename*") continue;
    size_t sep = value.find("''");
    if (sep == std::string::npos) break;
    return percentDecode(std::string_view(value).substr(sep + 2));
  }
  for (const auto& [name, value] : params) {
    if (name == "filename") return value;
  }
  return std::nullopt;
}

std::string redactUri(std::string_view uri) {
  auto u = boost::urls::parse_uri(uri);
  if (!u) return "<unparsable address>";
  std::string out(u->scheme());
  out += "://";
  out += u->encoded_host_and_port();
  out += u->encoded_path();
  return out;
}

}  // namespace velora::manager
