// The proxy rule of every HTTP request the application makes: through the engine's local mixed
// port while the proxy runs and is not paused, direct to 127.0.0.1 and otherwise. The decision
// reads the state at the moment of each request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora::manager {

struct HttpPolicyState {
  bool isStart = false;    // the proxy runs
  bool suspended = false;  // paused on the current network
  int64_t mixedPort = 7890;
  std::vector<std::string> credentials;  // "user:password" when local authentication is on
};

// "DIRECT" or "PROXY [user:password@]localhost:<port>"; logs the decision with the address
// redacted.
std::string findProxyForState(const HttpPolicyState& state, std::string_view uri);

// The certificate rule: an untrusted certificate passes only when checking is off; always logged.
bool allowBadCertificate(bool checkCertificate, std::string_view issuer, std::string_view host,
                         int port);

// The application's own agent text (ua of the package information): "Pondel/v<version>
// brannoc-verge Platform/windows".
std::string packageUserAgent(std::string_view version);
// The download client's agent: the user's global agent when it is not blank, else packageUa.
std::string downloadUserAgent(const std::optional<std::string>& globalUa,
                              const std::string& packageUa);

}  // namespace velora::manager
