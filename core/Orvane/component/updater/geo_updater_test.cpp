// The geo-data updater against a loopback HTTP server, on a manual clock.
#include "component/updater/geo_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "component/geodata/router/geotest.h"
#include "component/mmdb/mmdbtest.h"
#include "component/updater/updater_testing.h"

namespace orvane::component::updater {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace geotest = geodata::geotest;

// One call of the update hook, kept as plain values so that whole sequences can be compared with
// ElementsAre. The error is stored as text, empty when the call carried none.
struct HookCall {
  std::string kind;
  bool updating, skipped;
  std::string error;
  friend bool operator==(const HookCall&, const HookCall&) = default;
  // Lets a failed match print readable calls, for example "GEOSITE end skipped " for an unchanged
  // file, instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& o, const HookCall& c) {
    return o << c.kind << (c.updating ? " start" : " end") << (c.skipped ? " skipped" : "") << " "
             << c.error;
  }
};

class GeoUpdaterTest : public ::testing::Test {
 public:
  // Gives the four kinds their own server paths. Make() hands settings_ to the updater, so a test
  // that wants other settings changes them before Make() or calls SetSettings again afterwards.
  GeoUpdaterTest() {
    profile::cachefile::CacheFile::Options co;
    co.path = home_.File("cache.db");
    co.clock = clock::System();
    cache_ = std::make_shared<profile::cachefile::CacheFile>(co);
    settings_.geoip_url = server_.Url("/geoip.dat");
    settings_.mmdb_url = server_.Url("/country.mmdb");
    settings_.asn_url = server_.Url("/asn.mmdb");
    settings_.geosite_url = server_.Url("/geosite.dat");
  }

  // Builds an updater whose lambdas capture the fixture. It must be destroyed before the fixture
  // is, which holds as long as a test keeps it in a local variable.
  std::unique_ptr<GeoUpdater> Make() {
    GeoUpdater::Deps d;
    d.fetch = loop_.Get();
    d.path = path_;
    d.cache = [this] { return cache_; };
    d.clock = clock_;
    // File times and file age come from wall_, while the periodic ticks come from clock_. The two
    // move independently, so a test can make a file look old without causing a tick.
    d.wall_now = [this] { return wall_.load(); };
    d.executor = loop_exec_.GetExecutor();
    d.blocking = &blocking_;
    GeoRouting r;
    r.ip_loaded = [this] { return ip_loaded_.load(); };
    r.asn_loaded = [this] { return asn_loaded_.load(); };
    r.site_loaded = [this] { return site_loaded_.load(); };
    r.reload_ip = [this] { Note("reload ip"); };
    r.reload_asn = [this] { Note("reload asn"); };
    r.clear_geoip_cache = [this] { Note("clear geoip"); };
    r.clear_geosite_cache = [this] { Note("clear geosite"); };
    d.routing = r;
    auto u = std::make_unique<GeoUpdater>(d);
    u->SetSettings(settings_);
    // Kinds can be updated at the same time, so the calls may arrive from several threads and mu_
    // guards the list and the counter.
    u->SetGeoUpdateHook([this](std::string_view kind, bool updating, bool skipped, const Error& e) {
      std::lock_guard lk(mu_);
      hooks_.push_back({std::string(kind), updating, skipped, e ? e.Text() : ""});
      // Adds 1 for an end call (updating is false) and 0 for a start call.
      ends_ += !updating;
      ends_cv_.notify_all();
    });
    return u;
  }
  void Note(const std::string& s) {
    std::lock_guard lk(mu_);
    reloads_.push_back(s);
  }
  // Takes the recorded calls and leaves the list empty, so a later call returns just what happened
  // since. The counter ends_ is not touched by this.
  std::vector<HookCall> Hooks() {
    std::lock_guard lk(mu_);
    return std::exchange(hooks_, {});
  }
  std::vector<std::string> Reloads() {
    std::lock_guard lk(mu_);
    return std::exchange(reloads_, {});
  }
  // Waits until n kind updates have ended since the test began.
  void WaitEnds(int n) {
    // The count is cumulative: after one finished update, waiting for the next one means passing
    // 2, not 1.
    std::unique_lock lk(mu_);
    ASSERT_TRUE(ends_cv_.wait_for(lk, std::chrono::minutes(1), [&] { return ends_ >= n; }));
  }
  std::string Home(const std::string& f) { return home_.Path() + "/" + f; }
  // Builds a small country database on disk and returns its bytes. The fixture file stays in the
  // home directory until a test removes it.
  std::string Mmdb() {
    std::string p = home_.File("fixture.mmdb");
    mmdb::mmdbtest::Make(p, "country");
    return ReadFile(p);
  }
  static std::string GeoIPWithout(const char* code) {
    return geotest::Encode("GeoIPList", std::string("entry { country_code: \"") + code +
                                            "\" cidr { ip: \"\\n\\000\\000\\000\" prefix: 8 } }");
  }

  // Declared before path_, whose initializer reads its path; members are constructed in this
  // order.
  TempDir home_;
  constant::path::RecordPtr path_ = std::make_shared<constant::path::Record>(
      constant::path::HostRules(), home_.Path(), false, std::vector<std::string>{});
  TestServer server_;
  FetchLoop loop_;
  runtime::EventLoop loop_exec_{"geo-periodic"};
  runtime::BlockingPool blocking_{2};
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  // Atomic because the updater may read it from another thread while a test sets it.
  std::atomic<GeoUpdater::WallTime> wall_{std::chrono::system_clock::now()};
  profile::cachefile::CacheFilePtr cache_;
  GeoSettings settings_;
  std::atomic<bool> ip_loaded_{false}, asn_loaded_{false}, site_loaded_{false};
  LogRecorder log_;
  std::mutex mu_;
  std::vector<HookCall> hooks_;
  std::condition_variable ends_cv_;
  int ends_ = 0;
  std::vector<std::string> reloads_;
};

// With all loaded flags false the run still succeeds and logs its two opening lines, but it asks
// the server for nothing.
TEST_F(GeoUpdaterTest, NoKindLoadedMeansNoRequest) {
  auto u = Make();
  log_.Sync();
  ASSERT_TRUE(u->UpdateGeoDatabases());
  EXPECT_THAT(log_.Sync(),
              ElementsAre("[GEO] Start updating GEO database", "[GEO] Updating GEO database"));
  EXPECT_TRUE(server_.Requests().empty());
}

// Takes one kind through three answers: new content, a 304, and a full answer with identical
// bytes.
TEST_F(GeoUpdaterTest, NewFileThenConditionalRequestThenSkip) {
  const std::string site = geotest::SampleGeoSite();
  server_.Set("/geosite.dat", {200, site, {{"ETag", "\"v1\""}}});
  auto u = Make();
  ASSERT_TRUE(u->UpdateGeoSite());
  EXPECT_EQ(ReadFile(Home("GeoSite.dat")), site);
  EXPECT_EQ(server_.Requests().back().headers.count("if-none-match"), 0u)
      << "a missing file sends no conditional request";
  EXPECT_THAT(Hooks(), ElementsAre(HookCall{"GEOSITE", true, false, ""},
                                   HookCall{"GEOSITE", false, false, ""}));
  EXPECT_THAT(Reloads(), ElementsAre("clear geosite"));
  EXPECT_EQ(cache_->GetETagWithHash(settings_.geosite_url).ETag, "\"v1\"");

  // Unchanged: the tag goes out, a 304 keeps the file, only its time moves.
  server_.Set("/geosite.dat", {304, ""});
  // A fixed time far from the present, so the modification time checked below can have come from
  // wall_now and not from the system clock.
  wall_ = GeoUpdater::WallTime(std::chrono::seconds(2'000'000'000));
  ASSERT_TRUE(u->UpdateGeoSite());
  EXPECT_EQ(server_.Requests().back().headers["if-none-match"], "\"v1\"");
  EXPECT_THAT(Hooks(), ElementsAre(HookCall{"GEOSITE", true, false, ""},
                                   HookCall{"GEOSITE", false, true, ""}));
  EXPECT_TRUE(Reloads().empty());
  EXPECT_EQ(ReadFile(Home("GeoSite.dat")), site);
  struct stat st {};
  ASSERT_EQ(::stat(Home("GeoSite.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2'000'000'000);

  // The same bytes in a full answer are skipped as well.
  server_.Set("/geosite.dat", {200, site});
  ASSERT_TRUE(u->UpdateGeoSite());
  // The last recorded call is the end of the update. The extra parentheses keep the macro from
  // splitting the braces at their commas.
  EXPECT_THAT(Hooks().back(), (HookCall{"GEOSITE", false, true, ""}));
}

// Failures leave the file and the loaded data as they were.
TEST_F(GeoUpdaterTest, FailuresLeaveTheFileUntouched) {
  const std::string mmdb = Mmdb();
  // One bad answer and the beginning of the error it must produce. It is a prefix because some
  // messages go on with details from the parser.
  struct Case {
    const char* name;
    GeoKind kind;
    const char* file;
    Answer answer;
    std::string error;
  };
  // The wording tells the stages apart: "can't download" for an error status or an empty body,
  // "invalid" for data that arrived but failed verification. The first case is a well-formed list,
  // so it fails on the absent cn entry and not on decoding.
  const Case cases[] = {
      {"list without cn",
       GeoKind::kGeoIP,
       "GeoIP.dat",
       {200, GeoIPWithout("us")},
       "invalid GeoIP database file: country cn not found"},
      {"site list garbage",
       GeoKind::kGeoSite,
       "GeoSite.dat",
       {200, "\xff\xff\xff garbage"},
       "invalid GeoSite database file: "},
      {"not a MaxMind DB",
       GeoKind::kMMDB,
       "geoip.orvanedb",
       {200, "not a database"},
       "invalid MMDB database file: The MaxMind DB file contains invalid metadata"},
      {"truncated MaxMind DB",
       GeoKind::kASN,
       "ASN.mmdb",
       {200, mmdb.substr(0, mmdb.size() / 2)},
       "invalid ASN database file: The MaxMind DB file "},
      {"empty body",
       GeoKind::kASN,
       "ASN.mmdb",
       {200, ""},
       "can't download ASN database file: no data"},
      {"not found",
       GeoKind::kGeoSite,
       "GeoSite.dat",
       {404, "gone"},
       "can't download GeoSite database file: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Home(c.file), "current content");
    const std::string url = c.kind == GeoKind::kGeoIP  ? "/geoip.dat"
                            : c.kind == GeoKind::kMMDB ? "/country.mmdb"
                            : c.kind == GeoKind::kASN  ? "/asn.mmdb"
                                                       : "/geosite.dat";
    server_.Set(url, c.answer);
    auto u = Make();
    auto st = u->UpdateKind(c.kind);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(ReadFile(Home(c.file)), "current content");
    EXPECT_TRUE(Reloads().empty());
    auto hooks = Hooks();
    // A failed update still reports both its start and its end, and the end carries the same error
    // the caller gets.
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[1].error, st.error().Text());
    for (const auto& [name, content] : Tree(home_.Path())) {
      EXPECT_THAT(name, ::testing::Not(::testing::AnyOf(HasSubstr(".tmp"), HasSubstr(".verify"))))
          << "no temporary file is left";
    }
    // Keeps this case's file out of the home directory the next case starts with.
    fs::remove(Home(c.file));
  }
}

TEST_F(GeoUpdaterTest, DatabasesAreReplacedAndReaderReArmed) {
  const std::string mmdb = Mmdb();
  fs::remove(Home("fixture.mmdb"));
  // An existing database under this name is the one the update replaces, so no second file name
  // comes into play.
  WriteFile(Home("Country.mmdb"), "old");
  server_.Set("/country.mmdb", {200, mmdb});
  // The same country database serves both kinds.
  server_.Set("/asn.mmdb", {200, mmdb});
  auto u = Make();
  ASSERT_TRUE(u->UpdateMMDB());
  EXPECT_EQ(ReadFile(Home("Country.mmdb")), mmdb) << "the file found in the home directory";
  ASSERT_TRUE(u->UpdateASN());
  EXPECT_EQ(ReadFile(Home("ASN.mmdb")), mmdb);
  EXPECT_THAT(Reloads(), ElementsAre("reload ip", "reload asn"));
}

TEST_F(GeoUpdaterTest, LoadedKindsRunTogetherOneRunAtATime) {
  const std::string mmdb = Mmdb();
  WriteFile(Home("Country.mmdb"), "country file");
  // The IP flag together with geodata mode selects GEOIP instead of MMDB, which is why the country
  // file must stay as it is.
  ip_loaded_ = site_loaded_ = true;
  settings_.geodata_mode = true;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // The callback blocks the GEOIP download until the test lets go, which holds the first run open.
  // In the later run release is already true, so it passes straight through.
  server_.Set("/geoip.dat", {200, geotest::SampleGeoIP(), {}, [&] {
                               std::unique_lock lk(mu);
                               held = true;
                               cv.notify_all();
                               cv.wait(lk, [&] { return release; });
                             }});
  server_.Set("/geosite.dat", {404, ""});
  auto u = Make();
  Status first = Ok();
  std::thread run([&] { first = u->UpdateGeoDatabases(); });
  {
    std::unique_lock lk(mu);
    // Once the request has reached the server the first run is surely under way, so the refusal of
    // the second call does not depend on timing.
    cv.wait(lk, [&] { return held; });
  }
  auto second = u->UpdateGeoDatabases();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "GEO database is updating, skip");
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  // The thread writes first, so it may be read only after the join.
  run.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "can't download GeoSite database file: 404 Not Found");
  EXPECT_EQ(ReadFile(Home("GeoIP.dat")), geotest::SampleGeoIP()) << "the other kind still ran";
  EXPECT_EQ(ReadFile(Home("Country.mmdb")), "country file") << "geodata mode: no MMDB";
  EXPECT_EQ(server_.Count("/country.mmdb"), 0u);
  // Per kind, the start comes before the end.
  auto hooks = Hooks();
  // The two kinds run together and their calls may interleave, so the order is checked within one
  // kind at a time.
  for (const char* kind : {"GEOIP", "GEOSITE"}) {
    std::vector<bool> seq;
    for (auto& h : hooks) {
      if (h.kind == kind) seq.push_back(h.updating);
    }
    EXPECT_THAT(seq, ElementsAre(true, false)) << kind;
  }
  // The flag was cleared: a new run starts instead of being refused.
  auto again = u->UpdateGeoDatabases();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "can't download GeoSite database file: 404 Not Found");
  // One request from the first run and one from the last; the refused call sent none.
  EXPECT_EQ(server_.Count("/geosite.dat"), 2u);
}

TEST_F(GeoUpdaterTest, PeriodicTaskOnTheManualClock) {
  site_loaded_ = true;
  const std::string site = geotest::SampleGeoSite();
  server_.Set("/geosite.dat", {200, site});
  auto u = Make();

  // No geo file: the task ends at once.
  u->RegisterGeoUpdaterWithCancel();
  ASSERT_TRUE(log_.WaitFor("[GEO] Get GEO database update time error: stat " + Home("GeoSite.dat") +
                           ": No such file or directory"));

  // An old file: caught up at registration, then one update per interval from the start.
  WriteFile(Home("GeoSite.dat"), "old");
  // The file was written just now, so it appears 25 hours old, beyond the default interval of 24.
  wall_ = std::chrono::system_clock::now() + std::chrono::hours(25);
  u->RegisterGeoUpdaterWithCancel();
  ASSERT_TRUE(log_.WaitFor("[GEO] Database has not been updated for 24h0m0s, update now"));
  // The log line comes before the update itself, so the end has to be awaited before the request
  // count and the file are checked.
  WaitEnds(1);
  EXPECT_EQ(server_.Count("/geosite.dat"), 1u);
  EXPECT_EQ(ReadFile(Home("GeoSite.dat")), site);
  // 23 hours and 1 hour add up to one interval. With the catch-up that makes two updates, the
  // count checked after the stop.
  clock_->Advance(std::chrono::hours(23));
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(log_.WaitFor("[GEO] updating database every 24 hours"));
  WaitEnds(2);
  u->StopGeoUpdater();
  ASSERT_TRUE(log_.WaitFor("[GEO] Geo updater stopped"));
  EXPECT_EQ(server_.Count("/geosite.dat"), 2u);

  // A fresh file: nothing at registration; a failed tick keeps the task; interval 0 stops it.
  wall_ = std::chrono::system_clock::now();
  server_.Set("/geosite.dat", {404, ""});
  log_.Sync();  // earlier tasks' lines
  u->RegisterGeoUpdaterWithCancel();
  ASSERT_TRUE(log_.WaitFor("[GEO] last update time ", true));
  clock_->Advance(std::chrono::hours(24));
  ASSERT_TRUE(
      log_.WaitFor("[GEO] Failed to update GEO database: can't download GeoSite database "
                   "file: 404 Not Found"));
  // Another tick after the failed one shows that the task is still running.
  clock_->Advance(std::chrono::hours(24));
  ASSERT_TRUE(log_.WaitFor("[GEO] updating database every 24 hours"));
  settings_.update_interval_hours = 0;
  u->SetSettings(settings_);
  // Registering again ends the running task first; the new one then reads the interval 0 and
  // refuses it.
  u->RegisterGeoUpdaterWithCancel();
  ASSERT_TRUE(log_.WaitFor("[GEO] Geo updater stopped"));
  ASSERT_TRUE(log_.WaitFor("[GEO] Invalid update interval: 0"));
  u->StopGeoUpdater();  // nothing registered: nothing happens
}

// Unlike a failed tick, a failed update at registration ends the task, so no periodic updates
// follow.
TEST_F(GeoUpdaterTest, AFailedCatchUpEndsTheTask) {
  site_loaded_ = true;
  WriteFile(Home("GeoSite.dat"), "old");
  wall_ = std::chrono::system_clock::now() + std::chrono::hours(25);
  server_.Set("/geosite.dat", {404, ""});
  auto u = Make();
  u->RegisterGeoUpdaterWithCancel();
  ASSERT_TRUE(
      log_.WaitFor("[GEO] Failed to update GEO database: can't download GeoSite database "
                   "file: 404 Not Found"));
  u.reset();  // waits for the task: it has ended, so no tick ever comes
  EXPECT_EQ(server_.Count("/geosite.dat"), 1u);
  // Nothing is left waiting on the manual clock.
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

}  // namespace
}  // namespace orvane::component::updater
