// The REALITY and ECH option sections of outbounds turned into the settings the TLS layer uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "component/tls/client/reality.h"

namespace orvane::component::tls::client {

struct RealityOptions {
  std::string PublicKey;  // URL-safe Base64 without padding
  std::string ShortID;    // up to 16 hexadecimal digits
  bool SupportX25519MLKEM768 = false;
  // None when the section is empty (REALITY off).
  Result<std::optional<RealityConfig>> Parse() const;
};

// Supplies the ECH configuration list for the server name of a connection being made.
struct ECHSettings {
  std::function<Result<Bytes>(const context::Context&, const std::string& server_name)>
      GetEncryptedClientHelloConfigList;
  // Puts the list into a client configuration before its handshake ("resolve ECH config error:
  // %w" when it cannot be had).
  Status ClientHandle(const context::Context& ctx, Config& cfg) const;
};

struct ECHOptions {
  bool Enable = false;
  std::string Config;           // standard Base64 of an ECHConfigList
  std::string QueryServerName;  // name whose HTTPS record supplies the list
  // lookup: the DNS HTTPS-record lookup of the engine (used when Config is empty).
  Result<std::shared_ptr<ECHSettings>> Parse(
      std::function<Result<Bytes>(const context::Context&, const std::string& name)> lookup) const;
};

}  // namespace orvane::component::tls::client
