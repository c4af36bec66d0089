// Proxy providers: the proxies of a subscription download or a local file (proxy-set), of an
// inline list in the configuration (inline), or of a group's own list (compatible). Each holds
// its current list, a version that grows with every replacement, and a health check.
//
// A provider is closed (health-check loop, fetcher) by Close or when its last holder lets go;
// its background tasks hold only the shared state, never the provider itself.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "constant/provider/provider.h"

namespace orvane::adapter::provider {

using constant::provider::ProviderType;
using constant::provider::VehicleType;
using WallTime = std::chrono::system_clock::time_point;

// The usage counters of a subscription, copied from its `subscription-userinfo` header.
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};
// Never fails: a value that reads as no number is skipped with a warning.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

// What the providers use of the running engine.
struct ProviderEnv {
  clock::ClockPtr clock;  // required
  // Where background checks started by a content change run; none: such checks are skipped.
  boost::asio::any_io_executor executor;
};

// The part every provider kind shares.
class BaseProvider : public constant::provider::ProxyProvider {
 public:
  ~BaseProvider() override;

  std::string Name() const override { return state_->name; }
  ProviderType Type() const override { return ProviderType::kProxy; }
  int64_t Count() const override;
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return state_->hc->Url(); }
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                               std::string filter, uint64_t interval) override;
  void Touch() override { state_->hc->Touch(); }
  uint32_t Version() const override;

  virtual void Close();
  virtual Result<std::string> MarshalJSON() const;
  const HealthCheckPtr& GetHealthCheck() const { return state_->hc; }

 protected:
  // What background tasks may hold.
  struct State {
    std::string name;
    HealthCheckPtr hc;
    ProviderEnv env;
    mutable std::shared_mutex mu;
    std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies;
    uint32_t version = 0;
    // Replaces the list, bumps the version and starts a check when checks are periodic.
    void SetProxies(std::vector<constant::ProxyPtr> list);
  };
  BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc,
               ProviderEnv env);
  // Starts the health-check loop when the interval is not 0.
  Task<void> StartHealthLoop();
  virtual WallTime UpdatedAtForApi() const { return {}; }
  virtual void AddApiFields(std::string& /*json_members*/) const {}

  std::shared_ptr<State> state_;
  std::atomic<bool> closed_{false};
};

class CompatibleProvider final : public BaseProvider {
 public:
  Task<Status> Initial() override;
  Task<Status> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kCompatible;
  }

 private:
  friend Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
      std::string, std::vector<constant::ProxyPtr>, HealthCheckPtr, ProviderEnv);
  using BaseProvider::BaseProvider;
};
// "provider need one proxy at least" for an empty list. The caller gave hc the same list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
    std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc,
    ProviderEnv env);

// Content bytes to proxies (the content parser).
using ProxiesParser =
    std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const uint8_t>)>;

class InlineProvider final : public BaseProvider {
 public:
  Task<Status> Initial() override;
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }

 private:
  friend Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string,
                                                                   const boost::json::array*,
                                                                   const ProxiesParser&,
                                                                   HealthCheckPtr, ProviderEnv);
  using BaseProvider::BaseProvider;
  WallTime UpdatedAtForApi() const override {
    return WallTime(std::chrono::nanoseconds(update_at_.load()));
  }
  std::atomic<int64_t> update_at_{0};
};
// payload may be null (no list): the parser then reports "file doesn't have any proxy".
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const boost::json::array* payload,
                                                          const ProxiesParser& parser,
                                                          HealthCheckPtr hc, ProviderEnv env);

// The YAML document {proxies: payload} the parser reads for a payload.
std::string PayloadDocument(const boost::json::array* payload);
// A time as JSON text (RFC 3339 with nanoseconds as needed, UTC); the unset time is
// "0001-01-01T00:00:00Z".
std::string TimeJSON(WallTime t);

}  // namespace orvane::adapter::provider
