// What the core host asks of the engine.
//
// The host's handlers reach the engine's subsystems (configuration, proxies, statistics,
// providers, geo data, listeners, log) only through this interface. Every call is a task that the
// host awaits on its control loop; an implementation moves work that blocks (files, large parses)
// to the blocking pool, so no call holds the control loop. Outcomes are Results: the host tells
// failures apart by the sentinels below, never by their texts.
//
// EmptyEngine answers as an engine with none of those subsystems configured; the running engine
// implements the rest as its subsystems exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "common/errors/error.h"
#include "common/runtime/runtime.h"

namespace velora::core {

namespace json = boost::json;
using orvane::Error;
using orvane::Result;
using orvane::Status;
template <class T>
using Task = boost::asio::awaitable<T>;

// Sentinels of the engine's answers (Is walks the chain, so they may be wrapped).
// The delay test's proxy is not part of the applied configuration.
const Error& ErrProxyNotFound();
// No external provider has that name.
const Error& ErrProviderNotFound();
// A download got an HTTP answer other than a success (the text carries the status).
const Error& ErrBadResponse();
// A download got no answer (connection, TLS or time-out failure).
const Error& ErrRequestFailed();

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
// subscription is closed. It is read on a thread of its own (a log call never waits on a loop).
class LogSubscription {
 public:
  virtual ~LogSubscription() = default;
  virtual std::optional<LogEvent> Next() = 0;
  virtual void Close() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Configuration. A failed Status carries the text the application shows.
  virtual Task<Status> SetHomeDir(std::string dir) = 0;
  virtual Task<Status> ValidateConfig(std::string path) = 0;
  virtual Task<Result<json::value>> GetConfig(std::string path) = 0;
  virtual Task<Status> SetupConfig(SetupParams params) = 0;
  virtual Task<Status> UpdateConfig(UpdateParams params) = 0;
  virtual Task<Status> ClearEffect(int64_t profile_id) = 0;

  virtual Task<Status> StartListeners() = 0;
  virtual Task<Status> StopListeners() = 0;
  virtual Task<Status> Shutdown() = 0;
  virtual Task<Status> ForceGC() = 0;
  virtual Task<Status> ResetConnections() = 0;

  virtual Task<Result<json::value>> Proxies() = 0;  // ProxiesData
  // Fails with the text the application shows ("Not found group", ...).
  virtual Task<Status> ChangeProxy(std::string group, std::string proxy) = 0;
  // The delay of one proxy in milliseconds; ErrProxyNotFound when the proxy is not in the applied
  // configuration; any other failure means the test failed.
  virtual Task<Result<int64_t>> TestDelay(std::string proxy, std::string url,
                                          std::chrono::milliseconds timeout) = 0;
  // Whether the applied configuration has a proxy (or group) of that name.
  virtual Task<bool> HasProxy(std::string name) = 0;
  virtual Task<Result<json::value>> Traffic(bool proxied_only, bool total) = 0;
  virtual Task<Status> ResetTraffic() = 0;
  virtual Task<Result<json::value>> Connections() = 0;
  virtual Task<Status> CloseConnections() = 0;
  // false when no connection has that id.
  virtual Task<Result<bool>> CloseConnection(std::string id) = 0;
  virtual Task<Result<uint64_t>> Memory() = 0;

  virtual Task<Result<json::value>> ExternalProviders() = 0;                // list
  virtual Task<Result<json::value>> ExternalProvider(std::string name) = 0;  // record or null
  // Whether a provider the application may update has that name (not a compatible one).
  virtual Task<bool> HasExternalProvider(std::string name) = 0;
  // ErrProviderNotFound when there is no such provider; ErrBadResponse or ErrRequestFailed
  // (wrapped) when its download failed; any other error when the update failed.
  virtual Task<Status> UpdateProvider(std::string name) = 0;
  virtual Task<Status> SideLoadProvider(std::string name, std::string data) = 0;
  virtual Task<Status> UpdateGeoData(std::string kind) = 0;

  // Plain reads: the log forwarder asks for every line, on its own thread.
  virtual LogLevel CurrentLogLevel() = 0;
  virtual std::unique_ptr<LogSubscription> SubscribeLog() = 0;
};

// An engine whose subsystems are not there: nothing is configured, no proxy, connection or
// provider exists, and work that needs a missing subsystem fails with kUnavailable. File and
// /proc reads run on the blocking pool it is given.
class EmptyEngine : public Engine {
 public:
  explicit EmptyEngine(orvane::runtime::BlockingPool& blocking) : blocking_(blocking) {}

  // Engine
  Task<Status> SetHomeDir(std::string dir) override;
  Task<Status> ValidateConfig(std::string path) override;
  Task<Result<json::value>> GetConfig(std::string path) override;
  Task<Status> SetupConfig(SetupParams params) override;
  Task<Status> UpdateConfig(UpdateParams params) override;
  Task<Status> ClearEffect(int64_t profile_id) override;
  Task<Status> StartListeners() override;
  Task<Status> StopListeners() override;
  Task<Status> Shutdown() override;
  Task<Status> ForceGC() override;
  Task<Status> ResetConnections() override;
  Task<Result<json::value>> Proxies() override;
  Task<Status> ChangeProxy(std::string group, std::string proxy) override;
  Task<Result<int64_t>> TestDelay(std::string proxy, std::string url,
                                  std::chrono::milliseconds timeout) override;
  Task<bool> HasProxy(std::string name) override;
  Task<Result<json::value>> Traffic(bool proxied_only, bool total) override;
  Task<Status> ResetTraffic() override;
  Task<Result<json::value>> Connections() override;
  Task<Status> CloseConnections() override;
  Task<Result<bool>> CloseConnection(std::string id) override;
  Task<Result<uint64_t>> Memory() override;
  Task<Result<json::value>> ExternalProviders() override;
  Task<Result<json::value>> ExternalProvider(std::string name) override;
  Task<bool> HasExternalProvider(std::string name) override;
  Task<Status> UpdateProvider(std::string name) override;
  Task<Status> SideLoadProvider(std::string name, std::string data) override;
  Task<Status> UpdateGeoData(std::string kind) override;
  LogLevel CurrentLogLevel() override { return LogLevel::kInfo; }
  std::unique_ptr<LogSubscription> SubscribeLog() override;

  static constexpr const char* kUnavailable = "this core has no engine configuration support yet";

 protected:
  orvane::runtime::BlockingPool& blocking_;
  std::string home_dir_;  // written and read on the control loop
};

}  // namespace velora::core
