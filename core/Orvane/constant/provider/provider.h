// What the engine's providers are: sources of proxies or rule sets, where their content comes
// from, the behaviours and file formats of rule sets, and the interfaces that providers, their
// content sources (vehicles) and the tunnel's provider registry implement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace orvane::constant::provider {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class ProviderType : int64_t { kProxy = 0, kRule = 1 };
enum class VehicleType : int64_t { kFile = 0, kHTTP = 1, kCompatible = 2, kInline = 3 };
enum class RuleBehavior : int64_t { kDomain = 0, kIPCIDR = 1, kClassical = 2 };
enum class RuleFormat : int64_t { kYamlRule = 0, kTextRule = 1, kVbxRule = 2 };

std::string_view String(ProviderType t);  // "Proxy", "Rule", else "Unknown"
std::string_view String(VehicleType t);   // "File", "HTTP", "Compatible", "Inline", else "Unknown"
std::string_view String(RuleBehavior b);  // "Domain", "IPCIDR", "Classical", else "Unknown"
std::string_view String(RuleFormat f);    // "YamlRule", "TextRule", "VbxRule", else "Unknown"
// The byte a VBX rule-set header stores: 0, 1, 2, else 255.
uint8_t Byte(RuleBehavior b);

// "domain", "ipcidr", "classical" (exact case); else "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view s);
// "" or "yaml", "text", "vbx" (exact case); else "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view s);

class Provider {
 public:
  virtual ~Provider() = default;
  // First load of the content and start of the periodic work; afterwards the content is served.
  virtual Task<Status> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches the content again and replaces it when it changed.
  virtual Task<Status> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int64_t Count() const = 0;
  // Runs the health check of all its proxies now.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // A group's own test address, expected statuses, name filter and interval (seconds).
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                       std::string filter, uint64_t interval) = 0;
  // Records that the proxies are in use now.
  virtual void Touch() = 0;
  // Grows by one each time the held proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  // Whether the set matches the connection (synchronous; see constant::Rule for lookups).
  virtual RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const = 0;
  // The set's matching structure, for the provider's own users.
  virtual std::shared_ptr<const void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  // Proxy an HTTP vehicle downloads through; "" for direct and for file vehicles.
  virtual std::string Proxy() const = 0;
  struct Content {
    std::vector<uint8_t> bytes;
    utils::HashType hash;
  };
  // Reads or downloads the content; old_hash lets the vehicle report an unchanged content.
  virtual Task<Result<Content>> Read(const context::Context& ctx, utils::HashType old_hash) = 0;
  virtual provider::VehicleType Type() const = 0;
  // The HTTP address, or "file://" followed by the path.
  virtual std::string Url() const = 0;
  // Stores freshly downloaded content in the local file.
  virtual Status Write(std::span<const uint8_t> b) = 0;
};

// The provider registry as the tunnel offers it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // Called with a rule provider each time its rule set changes.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace orvane::constant::provider
