#include "app/config/http_policy.h"

#include <boost/url/parse.hpp>

#include "app/common/common.h"
#include "app/config/paths.h"

namespace velora::manager {

std::string findProxyForState(const HttpPolicyState& state, std::string_view uri) {
  auto u = boost::urls::parse_uri(uri);
  if (u && u->host() == "127.0.0.1") return "DIRECT";
  common::log("find " + redactUri(uri) + " proxy: " + (state.isStart ? "true" : "false"));
  if (!state.isStart || state.suspended) return "DIRECT";
  std::string out = "PROXY ";
  if (!state.credentials.empty()) out += state.credentials.front() + "@";
  out += "localhost:" + std::to_string(state.mixedPort);
  return out;
}

bool allowBadCertificate(bool checkCertificate, std::string_view issuer, std::string_view host,
                         int port) {
  common::log("untrusted certificate for " + std::string(host) + ":" + std::to_string(port) +
                  " issued by " + std::string(issuer) +
                  ", check: " + (checkCertificate ? "true" : "false"),
              common::LogLevel::warning);
  return !checkCertificate;
}

std::string packageUserAgent(std::string_view version) {
  return "Pondel/v" + std::string(version) + " brannoc-verge Platform/windows";
}

std::string downloadUserAgent(const std::optional<std::string>& globalUa,
                              const std::string& packageUa) {
  if (globalUa && !common::trim(*globalUa).empty()) return *globalUa;
  return packageUa;
}

}  // namespace velora::manager
