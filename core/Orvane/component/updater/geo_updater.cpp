/*
 * Keeps the geo database files up to date, on request or from a periodic task. Periodic hands each
 * due update to the blocking pool, where UpdateGeoDatabases turns away overlapping runs and
 * UpdateAll starts one thread per database in use. Each thread goes through UpdateKind, which
 * reports to the hook and holds that database's lock while the file is fetched, checked, replaced
 * and its cached data dropped. The file's modification time doubles as the record of the last
 * check: an unchanged download only renews it, and the periodic task reads it when it starts.
 */
#include "component/updater/geo_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "log/log.h"

namespace orvane::component::updater {

namespace fs = std::filesystem;

namespace {

struct KindInfo {
  const char* name;
  const char* label;  // in the error texts
};
// Info uses the GeoKind value as an index, so these entries must stay in the order of its
// enumerators.
constexpr std::array<KindInfo, 4> kKinds = {{
    {"MMDB", "MMDB"},
    {"ASN", "ASN"},
    {"GEOIP", "GeoIP"},
    {"GEOSITE", "GeoSite"},
}};

const KindInfo& Info(GeoKind k) { return kKinds[static_cast<size_t>(k)]; }

Error SysError(std::string_view step, const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category()),
                         gofmt::Sprintf("%s %s: %s", step, path, std::strerror(e)));
}

// data written over path through a temporary file beside it.
Status SafeWrite(const std::string& path, std::string_view data) {
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error::FromCode(ec, "mkdir " + dir.string() + ": " + ec.message()));
  }
  // Being in the same folder, the file can be renamed over path in one step, so a reader sees the
  // old content or the new, not a mix. The process id keeps two processes from sharing a temporary
  // file.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  Status st = Ok();
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      st = Fail(SysError("write", tmp, errno));
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // Synced before the rename, so that path does not come to name a file whose content has not
  // reached the disk.
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(SysError("rename", tmp, errno));
  // On failure the temporary file goes and path keeps its earlier content.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Go's time text: "2006-01-02 15:04:05.999999999 -0700 MST", in local time.
std::string TimeText(GeoUpdater::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down keeps the fraction positive before the epoch as well: -0.5 s becomes second -1
  // and 500000000 ns.
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ns).count());
  long frac = static_cast<long>((ns - std::chrono::floor<std::chrono::seconds>(ns)).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[32], zone[32];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = head;
  // 120000000 ns is printed as ".120000000" and trimmed to ".12". A zero fraction is left out
  // altogether, so the trimming always meets a digit other than 0.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs_text = f;
    while (fs_text.back() == '0') fs_text.pop_back();
    out += fs_text;
  }
  return out + " " + zone;
}

}  // namespace

std::string_view KindName(GeoKind k) { return Info(k).name; }

// Ties the updater's questions and reload calls to the engine's geo data; each function holds its
// own copy of geo.
GeoRouting GeoRouting::Engine(geodata::GeoDataPtr geo) {
  GeoRouting r;
  r.ip_loaded = [geo] { return geo->GeoIpEnable(); };
  r.asn_loaded = [geo] { return geo->ASNEnable(); };
  r.site_loaded = [geo] { return geo->GeoSiteEnable(); };
  r.reload_ip = [geo] { geo->Mmdb().ReloadIP(); };
  r.reload_asn = [geo] { geo->Mmdb().ReloadASN(); };
  r.clear_geoip_cache = [geo] { geo->ClearGeoIPCache(); };
  r.clear_geosite_cache = [geo] { geo->ClearGeoSiteCache(); };
  return r;
}

// Fills the gaps in deps so that later code can call each routing function without testing it. A
// missing "loaded" function counts as not loaded, so UpdateAll skips that database.
GeoUpdater::GeoUpdater(Deps deps) : deps_(std::move(deps)) {
  auto& r = deps_.routing;
  for (auto* loaded : {&r.ip_loaded, &r.asn_loaded, &r.site_loaded}) {
    if (!*loaded) *loaded = [] { return false; };
  }
  for (auto* reload : {&r.reload_ip, &r.reload_asn, &r.clear_geoip_cache, &r.clear_geosite_cache}) {
    if (!*reload) *reload = [] {};
  }
  // Set before wall_now, whose default takes its copy of this clock.
  deps_.clock = clock::Require(std::move(deps_.clock), "geo updater");
  if (!deps_.wall_now) deps_.wall_now = [c = deps_.clock] { return c->WallNow(); };
}

// Cancelling does not interrupt an update already running, and the task uses this object, so the
// destructor waits for the count to reach zero. It must therefore not block a thread the task
// needs to finish.
GeoUpdater::~GeoUpdater() {
  StopGeoUpdater();
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return tasks_ == 0; });
}

void GeoUpdater::SetSettings(GeoSettings s) {
  std::lock_guard lk(settings_mu_);
  settings_ = std::move(s);
}

GeoSettings GeoUpdater::Settings() const {
  // Returns a copy, so an update works on the settings as they were when it asked.
  std::lock_guard lk(settings_mu_);
  return settings_;
}

void GeoUpdater::SetGeoUpdateHook(GeoUpdateHook hook) {
  std::lock_guard lk(settings_mu_);
  hook_ = std::move(hook);
}

std::string GeoUpdater::FileOf(GeoKind kind) {
  auto& p = *deps_.path;
  switch (kind) {
    case GeoKind::kMMDB:
      return p.MMDB();
    case GeoKind::kASN:
      return p.ASN();
    case GeoKind::kGeoIP:
      return p.GeoIP();
    case GeoKind::kGeoSite:
      return p.GeoSite();
  }
  return {};
}

// The resource fetcher's read: a conditional GET when the cache holds this content's tag.
Result<GeoUpdater::Fetched> GeoUpdater::Read(const std::string& url,
                                             const utils::HashType& previous) {
  const profile::cachefile::CacheFilePtr cache = deps_.cache ? deps_.cache() : nullptr;
  // Tags are used only when the setting is on and there is a cache to keep them in.
  const bool etag = Settings().etag_support && cache;
  FetchOptions o;
  o.timeout = std::chrono::seconds(90);
  bool conditional = false;
  if (etag && previous.IsValid()) {
    auto rec = cache->GetETagWithHash(url);
    // The tag is sent only if it was recorded for the very content now on disk. Otherwise a 304
    // would confirm a file that has since been changed or replaced.
    if (rec.Hash == previous && !rec.ETag.empty()) {
      o.header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  auto resp = deps_.fetch(url, o);
  if (!resp) return Fail(resp.error());
  // The data stays empty and the digest is the old one, which the caller recognises as unchanged.
  // A 304 nobody asked for falls through to the status error.
  if (resp->status_code == 304 && conditional) return Fetched{{}, previous};
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Fail(resp->Status());
  }
  Fetched out{std::move(resp->body), {}};
  out.digest = utils::MakeHash(out.data);
  // Recorded before the data is checked or saved. If either fails, the file on disk keeps another
  // hash, and the comparison above leaves this tag unused next time.
  if (etag) {
    profile::cachefile::EtagWithHash rec;
    rec.Hash = out.digest;
    rec.ETag = resp->Get("ETag");
    rec.Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(deps_.wall_now());
    cache->SetETagWithHash(url, rec);
  }
  return out;
}

Status GeoUpdater::UpdateKind(GeoKind kind) {
  // The hook is copied under the lock and called outside it, so it may itself read or change the
  // settings. It runs once before the wait for the database's lock and once after the work, and
  // UpdateAll may call it from several threads at once.
  GeoUpdateHook hook;
  {
    std::lock_guard lk(settings_mu_);
    hook = hook_;
  }
  if (hook) hook(KindName(kind), true, false, Error());
  bool skipped = false;
  Status st = Ok();
  {
    std::lock_guard lk(kind_mu_[static_cast<size_t>(kind)]);
    st = UpdateKindLocked(kind, &skipped);
  }
  if (hook) hook(KindName(kind), false, skipped, st ? Error() : st.error());
  return st;
}

// Runs with this kind's entry of kind_mu_ held, which keeps two updates off the same file and
// temporary names. skipped is set only when the content turns out unchanged.
Status GeoUpdater::UpdateKindLocked(GeoKind kind, bool* skipped) {
  const KindInfo& info = Info(kind);
  const bool list = kind == GeoKind::kGeoIP || kind == GeoKind::kGeoSite;
  std::unique_ptr<geodata::Loader> loader;
  // The loader is fetched first, so a list that could not be checked is not downloaded at all.
  if (list) {
    auto l = geodata::GetGeoDataLoader("standard", deps_.path);
    if (!l) return Fail(l.error());
    loader = std::move(*l);
  }
  const GeoSettings s = Settings();
  const std::string url = kind == GeoKind::kMMDB    ? s.mmdb_url
                          : kind == GeoKind::kASN   ? s.asn_url
                          : kind == GeoKind::kGeoIP ? s.geoip_url
                                                    : s.geosite_url;
  const std::string path = FileOf(kind);

  // Stays at its default when the file is missing or cannot be read, which makes Read send an
  // unconditional request.
  utils::HashType previous;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string current((std::istreambuf_iterator<char>(in)), {});
      if (!in.bad()) previous = utils::MakeHash(current);
    }
  }
  auto fetched = Read(url, previous);
  if (!fetched) {
    return Fail(Errorf("can't download %s database file: %w", info.label, fetched.error()));
  }
  if (fetched->digest == previous) {
    *skipped = true;
    // Both times are set to now, so GetUpdateTime counts a check without changes as an update and
    // a restart does not see the file as overdue.
    const auto now = deps_.wall_now().time_since_epoch();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now).count());
    times[0].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             now - std::chrono::floor<std::chrono::seconds>(now))
                                             .count());
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);  // an error here is ignored
    return Ok();
  }
  // Tested after the digest, because the answer to a 304 is empty too and is no error.
  if (fetched->data.empty()) {
    return Fail(Errorf("can't download %s database file: no data", info.label));
  }

  const auto bytes = std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(fetched->data.data()), fetched->data.size());
  if (kind == GeoKind::kGeoIP) {
    // Loading the "cn" list serves as the test of the data; the loaded list itself is not kept.
    if (auto r = loader->Impl().LoadIPByBytes(bytes, "cn"); !r) {
      return Fail(Errorf("invalid %s database file: %s", info.label, r.error().Text()));
    }
  } else if (kind == GeoKind::kGeoSite) {
    // The same test for the site lists, made on the bytes in memory before the file on disk is
    // touched.
    if (auto r = loader->Impl().LoadSiteByBytes(bytes, "cn"); !r) {
      return Fail(Errorf("invalid %s database file: %s", info.label, r.error().Text()));
    }
  } else {
    // The MaxMind reader opens files only: the data is checked as the temporary file that then
    // replaces the database, so exactly the verified bytes are installed.
    const std::string tmp = path + ".verify-" + std::to_string(::getpid());
    // SafeWrite adds its own suffix, so for process 123 the bytes pass through
    // path.verify-123.tmp-123 before they stand at path.verify-123.
    if (auto st = SafeWrite(tmp, fetched->data); !st) {
      return Fail(Errorf("can't save %s database file: %w", info.label, st.error()));
    }
    {
      // The verification reader is closed again before the file replaces the database.
      auto opened = mmdb::Reader::Open(tmp);
      // A file the reader cannot open is deleted, and the installed database has not been touched
      // yet.
      if (!opened) {
        ::unlink(tmp.c_str());
        return Fail(Errorf("invalid %s database file: %s", info.label, opened.error().Text()));
      }
    }
    Status st = Ok();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      st = Fail(
          Errorf("can't save %s database file: %w", info.label, SysError("rename", tmp, errno)));
      ::unlink(tmp.c_str());
    }
    // Readers that hold the old file keep it; the next lookup opens the new one.
    if (kind == GeoKind::kMMDB) {
      deps_.routing.reload_ip();
    } else {
      deps_.routing.reload_asn();
    }
    return st;
  }
  // The cache is cleared after the write: cleared earlier, it could be filled again from the old
  // file. It is cleared after a failed write as well.
  Status st = SafeWrite(path, fetched->data);
  if (kind == GeoKind::kGeoIP) {
    deps_.routing.clear_geoip_cache();
  } else {
    deps_.routing.clear_geosite_cache();
  }
  if (!st) return Fail(Errorf("can't save %s database file: %w", info.label, st.error()));
  return Ok();
}

Status GeoUpdater::UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // A second caller gets an error at once instead of waiting; exchange tests and sets the flag in
  // one step, so only one of two callers gets through.
  if (updating_.exchange(true)) return Fail("GEO database is updating, skip");
  // Lowers the flag on each way out of the function, an exception included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{updating_};
  log::Infoln("[GEO] Updating GEO database");
  Status st = UpdateAll();
  if (!st) log::Infoln("[GEO] update GEO database error: %s", st.error().Text());
  return st;
}

Status GeoUpdater::UpdateAll() {
  std::vector<GeoKind> kinds;
  if (deps_.routing.ip_loaded()) {
    // geodata_mode decides which file serves IP lookups, so only that one of the two is updated.
    kinds.push_back(Settings().geodata_mode ? GeoKind::kGeoIP : GeoKind::kMMDB);
  }
  if (deps_.routing.asn_loaded()) kinds.push_back(GeoKind::kASN);
  if (deps_.routing.site_loaded()) kinds.push_back(GeoKind::kGeoSite);
  std::mutex mu;
  Status first = Ok();
  {
    // The threads are joined at the end of this block. That keeps mu and first alive for them and
    // lets first be read below without the lock.
    std::vector<std::jthread> runs;
    for (GeoKind k : kinds) {
      runs.emplace_back([&, k] {
        Status st = UpdateKind(k);
        std::lock_guard lk(mu);
        if (!st && first) first = st;  // the first error in time
      });
    }
  }
  return first;
}

Result<GeoUpdater::WallTime> GeoUpdater::GetUpdateTime() {
  Error last;
  // Takes the first file that exists in this order, not the newest: with no GeoIP file, the MMDB
  // file's time is returned even if the ASN file is more recent. Only when none exists is the last
  // stat error returned.
  for (GeoKind k : {GeoKind::kGeoIP, GeoKind::kMMDB, GeoKind::kASN, GeoKind::kGeoSite}) {
    const std::string path = FileOf(k);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      return WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    last = SysError("stat", path, errno);
  }
  return Fail(last);
}

void GeoUpdater::RegisterGeoUpdaterWithCancel() {
  std::lock_guard lk(register_mu_);
  // Registering again replaces the earlier task. An interval of 0 or less therefore stops the old
  // one and starts none.
  if (cancel_) std::exchange(cancel_, nullptr)();
  const int64_t hours = Settings().update_interval_hours;
  if (hours <= 0) {
    log::Infoln("[GEO] Invalid update interval: %d", hours);
    return;
  }
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel_ = cancel;
  {
    // Counted before the task is spawned, so the destructor cannot miss one that has not begun to
    // run.
    std::lock_guard tl(tasks_mu_);
    ++tasks_;
  }
  runtime::Spawn(
      deps_.executor,
      [this, ctx = ctx, hours]() -> runtime::Task<void> {
        struct Done {
          GeoUpdater* u;
          ~Done() {
            // The count drops and the waiter is woken under the lock, so the destructor cannot go
            // on to destroy the condition variable during the notify.
            std::lock_guard tl(u->tasks_mu_);
            --u->tasks_;
            u->tasks_cv_.notify_all();
          }
        } done{this};
        co_await Periodic(ctx, hours);
      },
      "geo updater");
}

void GeoUpdater::StopGeoUpdater() {
  std::lock_guard lk(register_mu_);
  if (cancel_) std::exchange(cancel_, nullptr)();
}

runtime::Task<void> GeoUpdater::Periodic(context::Context ctx, int64_t hours) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Ticks are counted in nanoseconds: a period beyond a century is a century.
  const auto interval = std::chrono::hours(std::min<int64_t>(hours, 24 * 365 * 100));
  // Ticks are counted from here, before any catch-up run, so the time updates take does not shift
  // them.
  const auto start = deps_.clock->Now();
  // The update blocks on downloads and thread joins, so it runs on the blocking pool and not on
  // the executor.
  auto run = [this]() -> runtime::Task<Status> {
    co_return co_await deps_.blocking->Run([this] { return UpdateGeoDatabases(); });
  };

  auto last = GetUpdateTime();
  if (!last) {
    log::Infoln("[GEO] Get GEO database update time error: %s", last.error().Text());
    co_return;
  }
  log::Infoln("[GEO] last update time %s", TimeText(*last));
  // With a 24 hour interval, a file 30 hours old is updated now. One 10 hours old waits for the
  // first tick, 24 hours after the start.
  if (*last + interval < deps_.wall_now()) {
    log::Infoln("[GEO] Database has not been updated for %v, update now",
                gofmt::FormatDuration(interval));
    // A failure here ends the periodic task, whereas one in the loop below is only logged.
    if (auto st = co_await run(); !st) {
      log::Infoln("[GEO] Failed to update GEO database: %s", st.error().Text());
      co_return;
    }
  }
  for (int64_t k = 1;; ++k) {
    // A tick missed while an update ran comes at once; older ones are dropped.
    const auto now = deps_.clock->Now();
    // With a 24 hour interval, an update that began at hour 24 and ended at hour 75 leaves k at 2
    // and due at 3. The tick of hour 48 is dropped, that of hour 72 comes at once, and the next is
    // at hour 96.
    const int64_t due = (now - start) / interval;
    if (due > k) k = due;
    auto woke = co_await (deps_.clock->SleepUntil(start + k * interval) || ctx.Done());
    // Index 1 means the cancellation won. IsDone is asked too, for a cancel that arrives just as
    // the timer fires.
    if (woke.index() == 1 || ctx.IsDone()) {
      log::Infoln("[GEO] Geo updater stopped");
      co_return;
    }
    log::Infoln("[GEO] updating database every %d hours", hours);
    if (auto st = co_await run(); !st) {
      log::Infoln("[GEO] Failed to update GEO database: %s", st.error().Text());
    }
  }
}

}  // namespace orvane::component::updater
