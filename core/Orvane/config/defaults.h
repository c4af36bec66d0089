// Defaults of the configuration that name servers or hosts. They are settings of our own: the
// addresses below are reserved documentation addresses and names under our own (not yet
// registered) domain, so a configuration that wants working resolvers or a time server says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::config {

// The engine version the default user agent carries.
inline constexpr std::string_view kEngineVersion = "1.10.0";
inline constexpr std::string_view kDefaultUserAgent = "orvane/1.10.0";

inline constexpr std::string_view kDefaultNTPServer = "time.velora.invalid";

// dns.nameserver: one DNS-over-HTTPS URL and one DNS-over-TLS server named by IPv4 address.
inline std::vector<std::string> DefaultNameServers() {
  return {"https://dns.velora.invalid/dns-query", "tls://192.0.2.53"};
}

// dns.default-nameserver: plain IPv4 servers (the bootstrap servers must be addresses).
inline std::vector<std::string> DefaultBootstrapNameServers() {
  return {"192.0.2.53", "192.0.2.54", "198.51.100.53", "203.0.113.53"};
}

// dns.fake-ip-filter: the names the operating system's connectivity check resolves must get real
// answers, or the system reports no network while fake-IP mode is on.
inline std::vector<std::string> DefaultFakeIPFilter() {
  return {"connectivity-check.velora.invalid", "+.connectivity.velora.invalid",
          "ipv6.connectivity.velora.invalid"};
}

}  // namespace orvane::config
