// Keeps the engine's geo databases current: for each kind (MMDB, ASN, GEOIP, GEOSITE) it
// downloads the file from its address (a conditional request when the cache file holds the
// entity tag of the current content), skips the rest when the content is unchanged, verifies the
// new data, writes it through a temporary file renamed over the old one and makes the routing
// subsystem use the new file from its next lookup on. All loaded kinds can be updated together
// (one run at a time), and periodically on the engine clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/runtime/runtime.h"
#include "common/clock/clock.h"
#include "component/geodata/geodata.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/updater/fetch.h"
#include "constant/path/path.h"

namespace orvane::component::updater {

enum class GeoKind { kMMDB, kASN, kGeoIP, kGeoSite };
// "MMDB", "ASN", "GEOIP", "GEOSITE": the names given to the hook.
std::string_view KindName(GeoKind k);

// The applied settings the updater reads (written by the host when it applies a configuration).
struct GeoSettings {
  std::string geoip_url, mmdb_url, asn_url, geosite_url;
  bool geodata_mode = false;
  int64_t update_interval_hours = 24;
  bool etag_support = true;
};

// What the updater uses of the routing subsystem: the loaded flags and the reloads. A function
// left empty counts as "not loaded" / nothing to reload.
struct GeoRouting {
  std::function<bool()> ip_loaded, asn_loaded, site_loaded;
  std::function<void()> reload_ip, reload_asn, clear_geoip_cache, clear_geosite_cache;
  // The engine's: its geo data and the MaxMind readers.
  static GeoRouting Engine(geodata::GeoDataPtr geo);
};

// (kind, updating, skipped, error): called when an update of a kind starts and when it ends.
using GeoUpdateHook =
    std::function<void(std::string_view kind, bool updating, bool skipped, const Error& err)>;

class GeoUpdater {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  struct Deps {
    Fetch fetch;
    constant::path::RecordPtr path;  // the home directory's geo files (required)
    // Where entity tags are kept, asked at each download (none, or null: none kept).
    std::function<profile::cachefile::CacheFilePtr()> cache;
    clock::ClockPtr clock;                      // the periodic task's ticks (required)
    std::function<WallTime()> wall_now;         // file times; unset: the clock's wall time
    runtime::Executor executor;                 // where the periodic task waits
    runtime::BlockingPool* blocking = nullptr;  // where its updates run
    GeoRouting routing;                         // the engine's: GeoRouting::Engine(geo)
  };
  explicit GeoUpdater(Deps deps);
  // Stops the periodic task and waits until it has ended (its executor must still run).
  ~GeoUpdater();

  void SetSettings(GeoSettings s);
  GeoSettings Settings() const;
  void SetGeoUpdateHook(GeoUpdateHook hook);

  Status UpdateMMDB() { return UpdateKind(GeoKind::kMMDB); }
  Status UpdateASN() { return UpdateKind(GeoKind::kASN); }
  Status UpdateGeoSite() { return UpdateKind(GeoKind::kGeoSite); }
  Status UpdateKind(GeoKind kind);

  // Every loaded kind at once; a second caller during a run gets "GEO database is updating, skip".
  Status UpdateGeoDatabases();

  void RegisterGeoUpdaterWithCancel();
  void StopGeoUpdater();

  // The modification time of the first geo file that exists (GEOIP, MMDB, ASN, GEOSITE).
  Result<WallTime> GetUpdateTime();

 private:
  struct Fetched {
    std::string data;
    utils::HashType digest;
  };
  Result<Fetched> Read(const std::string& url, const utils::HashType& previous);
  Status UpdateKindLocked(GeoKind kind, bool* skipped);
  Status UpdateAll();
  std::string FileOf(GeoKind kind);
  runtime::Task<void> Periodic(context::Context ctx, int64_t hours);

  Deps deps_;
  mutable std::mutex settings_mu_;
  GeoSettings settings_;
  GeoUpdateHook hook_;
  std::array<std::mutex, 4> kind_mu_;  // one update per kind writes its file at a time
  std::atomic<bool> updating_{false};

  std::mutex register_mu_;
  context::CancelFunc cancel_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace orvane::component::updater
