#include "core/root/engine_root.h"

#include "component/geodata/geodata.h"
#include "log/log.h"

namespace velora::core {

namespace dialer = orvane::component::dialer;
namespace http = orvane::component::http;

EngineRoot::EngineRoot(Options options)
    : clock_(options.clock ? options.clock : orvane::clock::System()),
      runtime_(orvane::runtime::Runtime::Options{options.workers, options.blocking}),
      dial_settings_(std::make_shared<dialer::Settings>()),
      http_settings_(std::make_shared<http::Settings>()),
      geo_settings_(std::make_shared<orvane::component::geodata::Settings>()),
      resolver_(dialer::NewSystemResolver(runtime_.Blocking().GetExecutor())),
      dialer_(std::make_shared<dialer::Dialer>(
          dialer::NewDialer({dialer::WithResolver(resolver_), dialer::WithClock(clock_),
                             dialer::WithSettings(dial_settings_)}))),
      http_(std::make_shared<const http::Client>(dialer_, http_settings_)),
      geo_(std::make_shared<orvane::component::geodata::GeoData>(geo_settings_)),
      engine_(runtime_.Blocking(), *dial_settings_),
      inbound_settings_(std::make_shared<orvane::adapter::inbound::Settings>()),
      default_auth_store_(orvane::listener::auth::NewStore()),
      listeners_(std::make_unique<orvane::listener::Registry>(runtime_.Workers(), inbound_settings_,
                                                              default_auth_store_)) {
  // Proxy servers' names resolve through the engine's resolver until DNS replaces it.
  dial_settings_->SetProxyServerHostResolver(resolver_);
  // Faults of the engine's tasks go to the engine log.
  runtime_.SetFaultReporter(
      [](std::string_view task, std::string_view what, std::string_view stack) {
        orvane::log::Errorln("fault in task %s: %s\n%s", task, what, stack);
      });
  // Geo-data files download through the engine's HTTP client, on a worker.
  geo_settings_->SetDownloader(
      orvane::component::geodata::HttpDownloader(http_, runtime_.Workers().Next()));
}

EngineRoot::~EngineRoot() { runtime_.Stop(); }

}  // namespace velora::core
