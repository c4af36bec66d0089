// The external controller: the engine's REST API on up to four listeners (plain TCP, TLS, a unix
// socket and a named pipe), one route tree for all of them, authentication by a bearer secret,
// CORS, and the websocket streams of logs, traffic, memory and connections.
//
// Safe by default: a TCP or TLS controller without a secret gets a generated one (kept in the
// home directory, 0600, and logged by path); browser origins are loopback ones unless configured;
// the Host header must name a loopback or IP-literal host, so a DNS-rebinding page cannot reach
// the API; the unix socket is 0600; bodies and request heads are bounded in size and time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/dialer/settings.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/updater/ui_updater.h"
#include "config/config.h"
#include "constant/path/path.h"
#include "dns/front.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace orvane::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  int64_t RoutingMark = 0;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  ::orvane::hub::route::Cors Cors;
};

// The controller settings of a parsed configuration.
Config RouteConfig(const config::Config& cfg);

// What the routes read and change; the root fills it in once.
struct Deps {
  runtime::Runtime* runtime = nullptr;
  clock::ClockPtr clock;
  constant::path::RecordPtr paths;
  adapter::inbound::SettingsPtr inbound_settings;
  tunnel::TunnelPtr tunnel;
  tunnel::statistic::Manager* stats = nullptr;
  std::shared_ptr<dns::ResolverFront> dns;
  component::dialer::SettingsPtr dial_settings;
  std::function<component::profile::cachefile::CacheFilePtr()> cache;
  // The running general settings (GetGeneral).
  std::function<config::General()> general;
  // The configuration last applied (null before the first).
  std::function<std::shared_ptr<const config::Config>()> current;
  // Whole configurations: parse a text or a file, then apply (the controller step excluded).
  std::function<Result<std::shared_ptr<config::Config>>(const std::string& text)> parse;
  std::function<Result<std::shared_ptr<config::Config>>(const std::string& path)> parse_path;
  std::function<void(std::shared_ptr<config::Config>)> apply;
  // Edits a copy of the current configuration's general settings and reconciles the local
  // listeners with it (PATCH /configs).
  std::function<void(const std::function<void(config::General&)>&)> patch_general;
  std::function<Status()> update_geo;
  std::function<std::shared_ptr<component::updater::UIUpdater>()> ui_updater;
};

class Controller {
 public:
  explicit Controller(Deps deps);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts one task per listener kind with these settings; returns at once. Overlapping calls
  // settle on the newest settings of each kind.
  void ReCreateServer(Config cfg);
  // The dashboard directory (already resolved against the home directory); never cleared.
  void SetUIPath(std::string path);
  // Closes every server (the engine is stopping).
  void Close();

  // The bound address of a kind's running server ("" when none): tcp, tls, unix, pipe.
  std::string BoundAddr(int kind) const;
  // How many tasks started by ReCreateServer have not ended yet.
  size_t StartsPending() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

enum Kind { kTCP = 0, kTLS = 1, kUnix = 2, kPipe = 3 };

}  // namespace orvane::hub::route
