#include "adapter/provider/proxyset.h"

#include <boost/asio/this_coro.hpp>

#include "common/jsonw/jsonw.h"
#include "log/log.h"

namespace orvane::adapter::provider {

namespace json = boost::json;
namespace resource = component::resource;

const Error& ErrUnsupportVehicleType() {
  static const Error e = Error::New("unsupport vehicle type");
  return e;
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::seconds interval, const json::array* payload,
    ProxiesParser parser, resource::VehiclePtr vehicle, HealthCheckPtr hc, ProviderEnv env,
    resource::FetcherDeps fetcher_deps,
    std::shared_ptr<component::profile::cachefile::CacheFile> cache,
    CloseConnections close_connections) {
  std::vector<constant::ProxyPtr> initial;
  if (payload && !payload->empty()) {
    std::string doc = PayloadDocument(payload);
    auto list =
        parser(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    if (!list) return Fail(list.error());
    initial = std::move(*list);
    hc->SetProxies(initial);
  }
  std::shared_ptr<ProxySetProvider> p(
      new ProxySetProvider(name, std::move(initial), hc, std::move(env)));
  p->cache_ = cache;
  p->close_connections_ = std::move(close_connections);
  std::weak_ptr state = p->state_;
  p->fetcher_ = std::make_unique<ProxyFetcher>(
      name, interval, vehicle, nullptr, std::move(parser),
      [state](ProxyList list) {
        if (auto s = state.lock()) s->SetProxies(std::move(list));
      },
      std::move(fetcher_deps));
  if (auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle)) {
    std::weak_ptr sub = p->sub_;
    http->SetInRead([sub, cache, name](const component::http::Response& resp) {
      std::string text = resp.Get("subscription-userinfo");
      if (text.empty()) return;
      if (cache) cache->SetSubscriptionInfo(name, text);
      if (auto s = sub.lock()) {
        auto info = NewSubscriptionInfo(text);
        std::lock_guard lk(s->mu);
        s->info = info;
      }
    });
  }
  return p;
}

ProxySetProvider::~ProxySetProvider() { ProxySetProvider::Close(); }

void ProxySetProvider::Close() {
  BaseProvider::Close();
  if (fetcher_) fetcher_->Close();
}

constant::provider::VehicleType ProxySetProvider::VehicleType() const {
  return fetcher_->GetVehicleType();
}

Task<Status> ProxySetProvider::Initial() {
  co_await StartHealthLoop();
  auto st = co_await fetcher_->Initial();
  if (!st) co_return st;
  if (cache_) {
    std::string text = cache_->GetSubscriptionInfo(Name());
    if (!text.empty()) {
      auto info = NewSubscriptionInfo(text);
      std::lock_guard lk(sub_->mu);
      sub_->info = info;
    }
  }
  if (close_connections_) close_connections_(Name());
  co_return Ok();
}

Task<Status> ProxySetProvider::Update() { co_return co_await fetcher_->Update(); }

Task<Result<bool>> ProxySetProvider::SideUpdate(std::vector<uint8_t> content) {
  auto update = fetcher_->SideUpdate(std::move(content));
  co_return co_await std::move(update);
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lk(sub_->mu);
  return sub_->info;
}

void ProxySetProvider::AddApiFields(std::string& members) const {
  auto info = GetSubscriptionInfo();
  if (!info) return;
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Upload").Int(info->Upload);
  w.Key("Download").Int(info->Download);
  w.Key("Total").Int(info->Total);
  w.Key("Expire").Int(info->Expire);
  w.EndObject();
  members = "\"subscriptionInfo\":" + w.Take();
}

namespace {

struct HealthCheckSchema {
  bool enable = false;
  std::string url;
  int64_t interval = 0;
  int64_t timeout = 0;
  bool lazy = true;
  std::string expected_status;
  static const structure::Fields& StructureFields() {
    using H = HealthCheckSchema;
    static const structure::Fields f = {
        structure::Field<&H::enable>("Enable", R"(provider:"enable")"),
        structure::Field<&H::url>("URL", R"(provider:"url")"),
        structure::Field<&H::interval>("Interval", R"(provider:"interval,omitempty")"),
        structure::Field<&H::timeout>("TestTimeout", R"(provider:"timeout,omitempty")"),
        structure::Field<&H::lazy>("Lazy", R"(provider:"lazy,omitempty")"),
        structure::Field<&H::expected_status>("ExpectedStatus",
                                              R"(provider:"expected-status,omitempty")"),
    };
    return f;
  }
};

struct ProxyProviderSchema {
  std::string type;
  std::string path;
  std::string url;
  std::string proxy;
  int64_t interval = 0;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string dialer_proxy;
  int64_t size_limit = 0;
  std::optional<std::vector<json::value>> payload;
  std::string age_secret_key;
  HealthCheckSchema health_check;
  OverrideSchema override_schema;
  std::map<std::string, std::vector<std::string>> header;
  static const structure::Fields& StructureFields() {
    using P = ProxyProviderSchema;
    static const structure::Fields f = {
        structure::Field<&P::type>("Type", R"(provider:"type")"),
        structure::Field<&P::path>("Path", R"(provider:"path,omitempty")"),
        structure::Field<&P::url>("URL", R"(provider:"url,omitempty")"),
        structure::Field<&P::proxy>("Proxy", R"(provider:"proxy,omitempty")"),
        structure::Field<&P::interval>("Interval", R"(provider:"interval,omitempty")"),
        structure::Field<&P::filter>("Filter", R"(provider:"filter,omitempty")"),
        structure::Field<&P::exclude_filter>("ExcludeFilter",
                                             R"(provider:"exclude-filter,omitempty")"),
        structure::Field<&P::exclude_type>("ExcludeType", R"(provider:"exclude-type,omitempty")"),
        structure::Field<&P::dialer_proxy>("DialerProxy", R"(provider:"dialer-proxy,omitempty")"),
        structure::Field<&P::size_limit>("SizeLimit", R"(provider:"size-limit,omitempty")"),
        structure::Field<&P::payload>("Payload", R"(provider:"payload,omitempty")"),
        structure::Field<&P::age_secret_key>("AgeSecretKey",
                                             R"(provider:"age-secret-key,omitempty")"),
        structure::Field<&P::health_check>("HealthCheck", R"(provider:"health-check,omitempty")"),
        structure::Field<&P::override_schema>("Override", R"(provider:"override,omitempty")"),
        structure::Field<&P::header>("Header", R"(provider:"header,omitempty")"),
    };
    return f;
  }
};

const structure::Decoder& ProviderDecoder() {
  static const structure::Decoder d = structure::NewTagDecoder("provider");
  return d;
}

}  // namespace

Result<std::shared_ptr<BaseProvider>> ParseProxyProvider(const std::string& name,
                                                         const json::object& mapping,
                                                         const constant::path::Record& paths,
                                                         ProxyProviderDeps deps) {
  ProxyProviderSchema schema;  // health-check lazy starts true
  if (auto st = ProviderDecoder().Decode(mapping, &schema); !st) return Fail(st.error());
  auto expected = utils::NewUnsignedRanges<uint16_t>(schema.health_check.expected_status);
  if (!expected) return Fail(expected.error());
  int64_t hc_interval = 0;
  if (schema.health_check.enable) {
    hc_interval = schema.health_check.interval == 0 ? 300 : schema.health_check.interval;
  }
  // A negative interval cannot drive a ticker: it runs no periodic check.
  auto hc =
      HealthCheck::New({}, schema.health_check.url,
                       static_cast<uint32_t>(std::max<int64_t>(schema.health_check.timeout, 0)),
                       static_cast<uint64_t>(std::max<int64_t>(hc_interval, 0)),
                       schema.health_check.lazy, *expected, deps.provider.clock);

  ProxiesParserOptions popts;
  popts.exclude_type = schema.exclude_type;
  popts.dialer_proxy = schema.dialer_proxy;
  popts.override_schema = schema.override_schema;
  popts.age_secret_key = schema.age_secret_key;
  auto parser =
      NewProxiesParser(name, schema.filter, schema.exclude_filter, std::move(popts), deps.content);
  if (!parser) return Fail(parser.error());

  json::array payload_list;
  if (schema.payload) {
    for (auto& v : *schema.payload) payload_list.push_back(std::move(v));
  }
  const json::array* payload = schema.payload ? &payload_list : nullptr;
  const auto interval = std::chrono::seconds(std::max<int64_t>(schema.interval, 0));
  auto cache = deps.cache ? deps.cache() : nullptr;
  if (schema.type == "file") {
    std::string path = paths.Resolve(schema.path);
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    auto p = NewProxySetProvider(name, interval, payload, std::move(*parser),
                                 resource::NewFileVehicle(path), hc, deps.provider, deps.fetcher,
                                 cache, deps.close_connections);
    if (!p) return Fail(p.error());
    return std::shared_ptr<BaseProvider>(*p);
  }
  if (schema.type == "http") {
    std::string path = paths.GetPathByHash("proxies", schema.url);
    if (!schema.path.empty()) {
      path = paths.Resolve(schema.path);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    }
    resource::HTTPVehicleOptions vo;
    vo.url = schema.url;
    vo.path = path;
    vo.proxy = schema.proxy;
    vo.header = schema.header;
    vo.timeout = std::chrono::seconds(20);
    vo.size_limit = schema.size_limit;
    vo.get = deps.http_get;
    vo.cache = cache;
    vo.etag_support = deps.etag_support;
    auto p = NewProxySetProvider(name, interval, payload, std::move(*parser),
                                 resource::NewHTTPVehicle(std::move(vo)), hc, deps.provider,
                                 deps.fetcher, cache, deps.close_connections);
    if (!p) return Fail(p.error());
    return std::shared_ptr<BaseProvider>(*p);
  }
  if (schema.type == "inline") {
    auto p = NewInlineProvider(name, payload, *parser, hc, deps.provider);
    if (!p) return Fail(p.error());
    return std::shared_ptr<BaseProvider>(*p);
  }
  return Fail(Errorf("%w: %s", ErrUnsupportVehicleType(), schema.type));
}

}  // namespace orvane::adapter::provider
