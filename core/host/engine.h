// What the core host asks of the engine.
//
// The host's handlers reach the engine's subsystems (configuration, proxies, statistics,
// providers, geo data, listeners, log) only through this interface. EmptyEngine answers as an
// engine with none of those subsystems configured; the running engine implements the rest as its
// subsystems exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/errors/error.h"

namespace velora::core {

namespace json = boost::json;
using orvane::Error;
using orvane::Result;

struct InitParams {
  std::string home_dir;
  int64_t version = 0;
};

struct SetupParams {
  std::vector<std::pair<std::string, std::string>> selected_map;
  std::string test_url;
};

struct TunParams {
  bool enable = false;
  std::optional<std::string> device, stack;
  std::optional<std::vector<std::string>> dns_hijack, route_address;
  std::optional<bool> auto_route;
};

struct UpdateParams {
  std::optional<TunParams> tun;
  std::optional<bool> allow_lan, ipv6, tcp_concurrent, unified_delay, geo_auto_update;
  std::optional<int64_t> mixed_port, geo_update_interval;
  std::optional<std::string> find_process_mode, mode, log_level, external_controller;
  std::optional<std::vector<std::string>> authentication;
};

// Log levels as the engine numbers them.
enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };
const char* LogLevelWord(LogLevel l);

struct LogEvent {
  LogLevel level = LogLevel::kInfo;
  std::string payload;
};

// One subscriber of the engine log: Next waits for an event, or returns nothing once the
// subscription is closed.
class LogSubscription {
 public:
  virtual ~LogSubscription() = default;
  virtual std::optional<LogEvent> Next() = 0;
  virtual void Close() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual void SetHomeDir(const std::string& dir) = 0;
  // Text results: empty on success, the error's text otherwise.
  virtual std::string ValidateConfig(const std::string& path) = 0;
  virtual Result<json::value> GetConfig(const std::string& path) = 0;
  virtual std::string SetupConfig(const SetupParams& params) = 0;
  virtual std::string UpdateConfig(const UpdateParams& params) = 0;
  virtual std::string ClearEffect(int64_t profile_id) = 0;

  virtual void StartListeners() = 0;
  virtual void StopListeners() = 0;
  virtual void Shutdown() = 0;
  virtual void ForceGC() = 0;
  virtual void ResetConnections() = 0;

  virtual json::value Proxies() = 0;  // ProxiesData
  virtual std::string ChangeProxy(const std::string& group, const std::string& proxy) = 0;
  // The delay of one proxy in milliseconds (0 when the test failed), or nothing when the proxy
  // is not in the applied configuration.
  virtual std::optional<int64_t> TestDelay(const std::string& proxy, const std::string& url,
                                           std::chrono::milliseconds timeout) = 0;
  virtual json::value Traffic(bool proxied_only, bool total) = 0;
  virtual void ResetTraffic() = 0;
  virtual json::value Connections() = 0;
  virtual void CloseConnections() = 0;
  virtual bool CloseConnection(const std::string& id) = 0;
  virtual uint64_t Memory() = 0;

  virtual json::value ExternalProviders() = 0;                   // list
  virtual json::value ExternalProvider(const std::string& name) = 0;  // record or null
  virtual bool HasExternalProvider(const std::string& name) = 0;
  // nothing when the provider does not exist; otherwise the update's error (nil on success).
  virtual std::optional<Error> UpdateProvider(const std::string& name) = 0;
  virtual std::optional<Error> SideLoadProvider(const std::string& name, const std::string& data) = 0;
  virtual Error UpdateGeoData(const std::string& kind) = 0;

  virtual LogLevel CurrentLogLevel() = 0;
  virtual std::unique_ptr<LogSubscription> SubscribeLog() = 0;
};

// An engine whose subsystems are not there: nothing is configured, no proxy, connection or
// provider exists, and work that needs a missing subsystem fails with `unavailable_text`.
class EmptyEngine : public Engine {
 public:
  void SetHomeDir(const std::string& dir) override { home_dir_ = dir; }
  std::string ValidateConfig(const std::string& path) override;
  Result<json::value> GetConfig(const std::string& path) override;
  std::string SetupConfig(const SetupParams& params) override;
  std::string UpdateConfig(const UpdateParams& params) override { return ""; }
  std::string ClearEffect(int64_t profile_id) override;
  void StartListeners() override {}
  void StopListeners() override {}
  void Shutdown() override {}
  void ForceGC() override;
  void ResetConnections() override {}
  json::value Proxies() override;
  std::string ChangeProxy(const std::string&, const std::string&) override { return "Not found group"; }
  std::optional<int64_t> TestDelay(const std::string&, const std::string&,
                                   std::chrono::milliseconds) override {
    return std::nullopt;
  }
  json::value Traffic(bool, bool) override;
  void ResetTraffic() override {}
  json::value Connections() override;
  void CloseConnections() override {}
  bool CloseConnection(const std::string&) override { return false; }
  uint64_t Memory() override;
  json::value ExternalProviders() override { return json::array(); }
  json::value ExternalProvider(const std::string&) override { return nullptr; }
  bool HasExternalProvider(const std::string&) override { return false; }
  std::optional<Error> UpdateProvider(const std::string&) override { return std::nullopt; }
  std::optional<Error> SideLoadProvider(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  Error UpdateGeoData(const std::string& kind) override;
  LogLevel CurrentLogLevel() override { return LogLevel::kInfo; }
  std::unique_ptr<LogSubscription> SubscribeLog() override;

  static constexpr const char* kUnavailable = "this core has no engine configuration support yet";

 protected:
  std::string home_dir_;
};

}  // namespace velora::core
