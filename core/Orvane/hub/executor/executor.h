// Installs a parsed configuration into the running engine, one area after the other, and starts
// the first load of every provider without waiting for it.
//
// Nothing is rolled back: each step replaces state owned by another component, a step that fails
// logs its line and the next one runs. The tunnel turns connections away while the routing state
// is replaced, serves only the engine's own connections while providers start, and runs again
// before the apply returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors/error.h"
#include "common/net/dialer.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/updater/ui_updater.h"
#include "config/config.h"
#include "dns/front.h"
#include "dns/server/apply.h"
#include "listener/auth/auth.h"
#include "ntp/service/service.h"
#include "tunnel/tunnel.h"

namespace orvane::hub::executor {

// The experimental QUIC switches of one engine: sockets without segment batching (GSO) or ECN
// marking. A profile that turns one on sets it; none clears it (a QUIC socket made while it was on
// stays that way). Our QUIC endpoint does neither yet, so nothing reads them.
struct QuicSwitches {
  std::atomic<bool> disable_gso{false};
  std::atomic<bool> disable_ecn{false};
};

// The components an apply writes and what it writes them with. The engine always has every one
// of them, so each is required: the executor refuses to be built without one
// (std::invalid_argument "executor: no <part> given"), rather than skipping its step in silence.
struct Deps {
  tunnel::Tunnel* tunnel = nullptr;
  dns::server::Subsystem* dns = nullptr;
  // The resolvers that drop their pooled upstream connections at the end of an apply.
  dns::ResolverFrontPtr resolver;
  listener::auth::AuthStorePtr auth;
  std::shared_ptr<config::LiveGeneral> live;
  // Where the provider loads run (one task each, never awaited by the apply).
  std::function<boost::asio::any_io_executor()> provider_executor;
  clock::ClockPtr clock;  // the sniffer's waits and the engine's inner connections
  // The time service: its plain dialer (a named dialer-proxy dials through the tunnel's proxy of
  // that name) and where its task runs.
  net::DialerPtr ntp_dialer;
  std::function<boost::asio::any_io_executor()> ntp_executor;
  // Puts the time service's connections through a dialer-proxy on the connection list.
  component::proxydialer::TrackerPtr dialer_tracker;
  // The engine's cache file, opened by the first call (a file that could not be opened restores
  // no selections).
  std::function<component::profile::cachefile::CacheFilePtr()> cache;
  // The engine's trust pool: reset by each apply, then given the configured certificates.
  component::ca::TrustStorePtr trust;
  // The engine's time service (measuring on the engine's uncorrected clock), re-created by each
  // apply.
  ntp::TimeServicePtr time;
  // The experimental QUIC switches an apply turns on.
  std::shared_ptr<QuicSwitches> quic;
  // Where the engine's own HTTP requests get the tunnel as their dialer once it serves them.
  component::http::SettingsPtr http;
  // The dashboard downloads (through the engine's HTTP client) and the engine's home directory.
  component::updater::Fetch ui_fetch;
  std::function<std::string()> home_dir;
};

class Executor {
 public:
  using LoadedHook = std::function<void(const std::string& name)>;

  // Throws std::invalid_argument("executor: no <part> given") for a missing part of deps.
  explicit Executor(Deps deps);

  // The ordered apply; a second call waits for the first. `force` has no effect.
  void ApplyConfig(const config::Config& cfg, bool force);
  // Called from the provider tasks, once for each provider whose first load succeeded.
  void SetProviderLoadedHook(LoadedHook hook);
  // The last step before the process exits: stores the fake-IP pools' state.
  void Shutdown();
  // Stops the time service (the engine's loops are about to stop).
  void StopTimeService();
  // The dashboard updater of the last apply (null before the first); the controller's upgrade
  // request downloads through it.
  std::shared_ptr<component::updater::UIUpdater> UiUpdater() const;

 private:
  void UpdateUsers(const std::vector<config::AuthUser>& users);
  void UpdateDNS(const config::Config& cfg);
  void UpdateSniffer(const config::SnifferSettings& s);
  void UpdateNTP(const config::RawNTP& n);
  void UpdateProfile(const config::Config& cfg);
  void UpdateExperimental(const config::Experimental& e);
  void InitInnerTcp();
  void UpdateUpdater(const config::Config& cfg);
  template <class Map>
  void LoadProviders(const Map& providers);
  LoadedHook Hook() const;

  Deps d_;
  std::mutex apply_mu_;
  mutable std::mutex hook_mu_;
  LoadedHook hook_;
  // Every dashboard updater shares one lock: they all unpack into the same temporary folder.
  std::shared_ptr<std::mutex> ui_lock_ = std::make_shared<std::mutex>();
  mutable std::mutex ui_mu_;
  std::shared_ptr<component::updater::UIUpdater> ui_;
};

// Reads a configuration file and parses it: the file's not-exist error unchanged, a read error,
// "configuration file %s is empty", or the parser's first error.
Result<config::Config> ParseWithPath(const std::string& path, const config::ParseEnv& env);

// The DNS subsystem's settings from a parsed configuration.
dns::server::Settings DnsSettings(const config::Config& cfg);

}  // namespace orvane::hub::executor
