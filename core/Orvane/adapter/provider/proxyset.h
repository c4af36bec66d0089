// The proxy-set provider (a file or an HTTP subscription, loaded and refreshed by the resource
// fetcher) and the constructor of providers from their configuration entries.
#pragma once

#include "adapter/provider/content.h"
#include "adapter/provider/provider.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/fetcher.h"
#include "constant/path/path.h"

namespace orvane::adapter::provider {

using ProxyList = std::vector<constant::ProxyPtr>;
using ProxyFetcher = component::resource::Fetcher<ProxyList>;

// Closes every tracked connection whose provider chain holds the name (the statistics manager's
// job; none: nothing is closed).
using CloseConnections = std::function<void(const std::string& provider_name)>;

class ProxySetProvider final : public BaseProvider {
 public:
  ~ProxySetProvider() override;
  Task<Status> Initial() override;
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override;
  void Close() override;

  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  Task<Result<bool>> SideUpdate(std::vector<uint8_t> content);
  WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const component::resource::VehiclePtr& Vehicle() const { return fetcher_->GetVehicle(); }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
      std::string, std::chrono::seconds, const boost::json::array*, ProxiesParser,
      component::resource::VehiclePtr, HealthCheckPtr, ProviderEnv,
      component::resource::FetcherDeps, std::shared_ptr<component::profile::cachefile::CacheFile>,
      CloseConnections);
  using BaseProvider::BaseProvider;
  WallTime UpdatedAtForApi() const override { return UpdatedAt(); }
  void AddApiFields(std::string& members) const override;

  struct Sub {
    mutable std::mutex mu;
    std::optional<SubscriptionInfo> info;
  };
  std::shared_ptr<Sub> sub_ = std::make_shared<Sub>();
  std::unique_ptr<ProxyFetcher> fetcher_;
  std::shared_ptr<component::profile::cachefile::CacheFile> cache_;
  CloseConnections close_connections_;
};

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::seconds interval, const boost::json::array* payload,
    ProxiesParser parser, component::resource::VehiclePtr vehicle, HealthCheckPtr hc,
    ProviderEnv env, component::resource::FetcherDeps fetcher_deps,
    std::shared_ptr<component::profile::cachefile::CacheFile> cache = nullptr,
    CloseConnections close_connections = nullptr);

// Everything ParseProxyProvider needs besides the entry.
struct ProxyProviderDeps {
  ContentEnv content;
  ProviderEnv provider;
  component::resource::FetcherDeps fetcher;
  component::resource::HttpGet http_get;
  // Where subscription usage and entity tags are kept, read when a provider is built (none, or
  // null: not kept).
  std::function<std::shared_ptr<component::profile::cachefile::CacheFile>()> cache;
  std::function<bool()> etag_support = [] { return true; };
  CloseConnections close_connections;
};

// "unsupport vehicle type"
const Error& ErrUnsupportVehicleType();

// Decodes one `proxy-providers` entry and builds a proxy-set (file, http) or inline provider.
Result<std::shared_ptr<BaseProvider>> ParseProxyProvider(const std::string& name,
                                                         const boost::json::object& mapping,
                                                         const constant::path::Record& paths,
                                                         ProxyProviderDeps deps);

}  // namespace orvane::adapter::provider
