// The cache file on a real LMDB file in a temporary folder.
#include "component/profile/cachefile/cachefile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_testing.h"

namespace orvane::component::profile::cachefile {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using log::testing::LogRecorder;

// Each object gets its own folder: the process id keeps test processes apart, and the static
// counter keeps objects within one process apart.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("cachefile-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing, which a
    // destructor must not do. A folder that can't be removed simply stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A wall clock that the test moves.
struct ManualWall {
  // 1.7e18 nanoseconds, well below the int64 limit of about 9.2e18. It is atomic because a cache
  // may read the time on whichever thread runs a write.
  std::atomic<int64_t> ns{int64_t{1'700'000'000} * 1'000'000'000};
  WallTime Now() const { return WallTime(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// The tests keep their caches as locals, so these are gone before dir_ removes the folder and
// before wall_, which their wall_now reads through `this`, is destroyed.
class CacheFileTest : public ::testing::Test {
 protected:
  CacheFilePtr Make(const std::string& path) {
    CacheFile::Options o;
    o.path = path;
    o.clock = clock::System();
    // Only the stored times follow wall_. The wait for a locked file still runs on the system
    // clock.
    o.wall_now = [this] { return wall_.Now(); };
    return std::make_shared<CacheFile>(o);
  }
  CacheFilePtr Make() { return Make(dir_.File("cache.db")); }

  TempDir dir_;
  ManualWall wall_;
  LogRecorder log_;
};

// Writes raw bytes under a key, as a damaged or foreign writer would have left them.
void PutRaw(CacheFile& c, Bucket b, std::string key, std::string value) {
  // Going through Update stores the bytes exactly as given, without the encoding and limit checks
  // of the setters. The captures by reference hold because Update returns the body's result, so
  // the body has run by then. A failed ASSERT here leaves only this helper, not the calling test.
  ASSERT_TRUE(c.Update([&](WriteTx& tx) { return tx.Put(b, key, value); }));
}

// Each case writes a file that LMDB refuses, then expects one log line, an empty cache that is on,
// and a first write that can be read back. The expected single line per round relies on log_ not
// returning lines of earlier rounds.
TEST_F(CacheFileTest, DamagedFilesAreRecreatedEmpty) {
  // A valid file to damage in the ways LMDB reports at open.
  const std::string good = dir_.File("good.db");
  {
    auto c = Make(good);
    c->SetSelected("g", "p");
    ASSERT_EQ(c->SelectedMap()->size(), 1u);
  }
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Bytes 16 and 20 are changed below, so the file must reach beyond them.
  ASSERT_GT(bytes.size(), 24u);
  std::string other_version = bytes;
  other_version[20] = 7;  // the format version after the page header and the magic number
  std::string bad_magic = bytes;
  // XOR with a nonzero value changes the byte whatever it held, so the magic number can't match by
  // chance.
  bad_magic[16] ^= 0x55;

  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"text", "this is not a database at all"},
      {"random page", std::string(8192, '\x5a')},
      {"other format version", other_version},
      {"bad magic", bad_magic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string("damaged-") + c.name);
    {
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    log_.Sync();
    auto cache = Make(path);
    ASSERT_TRUE(cache->Enabled());
    EXPECT_THAT(log_.With("[CacheFile]"),
                ElementsAre("[CacheFile] remove invalid cache file and create new one"));
    EXPECT_EQ(cache->SelectedMap()->size(), 0u) << "nothing survives the damage";
    cache->SetSelected("g", "q");
    EXPECT_EQ(cache->SelectedMap()->at("g"), "q");
  }
}

TEST_F(CacheFileTest, AFileThatCannotBeOpenedLeavesTheCacheOff) {
  // The parent folder doesn't exist, so the open itself fails. This is not damage: nothing is
  // removed or created, and the cache stays off for the life of the object.
  auto cache = Make(dir_.File("missing-folder/cache.db"));
  EXPECT_FALSE(cache->Enabled());
  auto lines = log_.With("[CacheFile]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[CacheFile] can't open cache file: open "));

  cache->SetSelected("g", "p");
  cache->SetStorage("k", "v");
  cache->SetSubscriptionInfo("prov", "upload=1");
  auto store = NewFakeIpStore(cache);
  store.PutByHost("a.example", netip::AddrFrom4({198, 18, 0, 1}));
  EXPECT_EQ(cache->SelectedMap(), std::nullopt);
  EXPECT_EQ(cache->GetStorage("k"), std::nullopt);
  EXPECT_EQ(cache->GetSubscriptionInfo("prov"), "");
  EXPECT_EQ(cache->GetETagWithHash("http://x/"), EtagWithHash{});
  EXPECT_EQ(store.GetByHost("a.example"), std::nullopt);
  // With the cache off, Update returns Ok without running its body, so a flush counts as success
  // although nothing was stored.
  EXPECT_TRUE(store.FlushFakeIP());
  EXPECT_TRUE(log_.With("[CacheFile]").empty()) << "an off cache stays quiet";
}

TEST_F(CacheFileTest, SelectionsFollowTheSwitchAndKeepEmptyValues) {
  auto cache = Make();
  // An empty map, not nullopt: the cache is on and only the bucket is missing, since the first put
  // creates it.
  EXPECT_EQ(cache->SelectedMap(), (std::map<std::string, std::string>{}));
  cache->SetSelected("auto", "hk-1");
  cache->SetSelected("manual", "");  // unfixed: kept with an empty value
  cache->SetSelected("auto", "jp-2");
  EXPECT_EQ(cache->SelectedMap(),
            (std::map<std::string, std::string>{{"auto", "jp-2"}, {"manual", ""}}));

  // The switch gates both directions. SetSelected drops the write and SelectedMap gives nullopt,
  // while the stored entries stay in the file and show again once the switch is back on.
  cache->SetStoreSelected(false);
  cache->SetSelected("auto", "us-3");
  EXPECT_EQ(cache->SelectedMap(), std::nullopt);
  cache->SetStoreSelected(true);
  EXPECT_EQ(cache->SelectedMap()->at("auto"), "jp-2") << "nothing was stored while off";
}

// The inner scope destroys the first cache before the second opens the same path, so everything
// read afterwards comes from the file. wall_ is never moved here, which is why the stored time can
// be compared with wall_.Now().
TEST_F(CacheFileTest, ContentOutlivesTheObject) {
  const utils::HashType h = utils::MakeHash("body");
  {
    auto cache = Make();
    EXPECT_EQ(cache->GetETagWithHash("https://h/a"), EtagWithHash{}) << "zero record";
    cache->SetETagWithHash("https://h/a", {h, "\"abc\"", wall_.Now()});
    cache->SetSubscriptionInfo("prov", "upload=1; download=2");
    cache->SetStorage("ui", "{\"x\":1}");
    cache->SetSelected("g", "p");
  }
  auto cache = Make();
  EXPECT_EQ(cache->GetETagWithHash("https://h/a"), (EtagWithHash{h, "\"abc\"", wall_.Now()}));
  EXPECT_EQ(cache->GetSubscriptionInfo("prov"), "upload=1; download=2");
  EXPECT_EQ(cache->GetStorage("ui"), "{\"x\":1}");
  EXPECT_EQ(cache->SelectedMap()->at("g"), "p");

  // A damaged tag record reads as the fields before the damage; the next download overwrites it.
  PutRaw(*cache, Bucket::kEtag, "https://h/b",
         std::string("\x83\xa4"
                     "ETag\xa1z\xa4Hash\xc4\x01\x00",
                     14));
  // The record announces three fields, but its 14 bytes end right after the c4 marker of Hash, so
  // reading the length byte fails. ETag was decoded before that and keeps "z"; Hash stays at its
  // zero value.
  auto partial = cache->GetETagWithHash("https://h/b");
  EXPECT_EQ(partial.ETag, "z");
  EXPECT_FALSE(partial.Hash.IsValid());
}

TEST_F(CacheFileTest, StorageKeyAndPayloadLimits) {
  auto cache = Make();
  const std::string key64(64, 'k'), key65(65, 'k');
  cache->SetStorage(key64, "v");
  EXPECT_EQ(cache->GetStorage(key64), "v");
  log_.Sync();
  cache->SetStorage(key65, "v");
  EXPECT_THAT(log_.With("[CacheFile]"),
              ElementsAre("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"));
  EXPECT_EQ(cache->GetStorage(key65), std::nullopt);

  // Three entries, then a payload of exactly the limit: all others go, oldest first.
  for (const char* k : {"b", "a", "c"}) {
    // One second between the writes gives each entry its own age. The keys go in as b, a, c, so an
    // eviction by age can be told from one by key order.
    wall_.Advance(seconds(1));
    cache->SetStorage(k, std::string(10, 'x'));
  }
  log_.Sync();
  wall_.Advance(seconds(1));
  // This payload alone fills the limit of 1048576 bytes, so not even the single byte under key64
  // may stay. key64 was written before the clock first moved and therefore goes first.
  cache->SetStorage("big", std::string(kMaxStorageSize, 'y'));
  EXPECT_THAT(log_.With("evict"),
              ElementsAre("[CacheFile] evict storage entry " + key64 + " to make room for big",
                          "[CacheFile] evict storage entry b to make room for big",
                          "[CacheFile] evict storage entry a to make room for big",
                          "[CacheFile] evict storage entry c to make room for big"));
  EXPECT_EQ(cache->GetStorage("big")->size(), kMaxStorageSize);
  EXPECT_EQ(cache->GetStorage("a"), std::nullopt);

  // Rewriting the full-size key does not count it against itself.
  cache->SetStorage("big", std::string(kMaxStorageSize, 'z'));
  EXPECT_TRUE(log_.With("evict").empty());
  EXPECT_EQ(cache->GetStorage("big")->front(), 'z');

  // One byte over the limit. The size has to be checked before any eviction, or "big" would be
  // lost for a write that is then refused.
  cache->SetStorage("huge", std::string(kMaxStorageSize + 1, 'y'));
  EXPECT_THAT(log_.With("[CacheFile]"),
              ElementsAre("[CacheFile] skip storage for key huge: payload exceeds 1048576 bytes"));
  EXPECT_EQ(cache->GetStorage("big")->front(), 'z') << "a refused payload evicts nothing";
}

TEST_F(CacheFileTest, TheEntryLimitEvictsTheOldestAndTiesGoByKey) {
  auto cache = Make();
  // Fill to the limit in one transaction; "k00000" and "k00001" share the oldest time.
  const WallTime base = wall_.Now();
  // Writing through the transaction lets the test choose each entry's time, which SetStorage would
  // take from the wall clock. If the group commit runs the body again, it writes the same keys and
  // values.
  ASSERT_TRUE(cache->Update([&](WriteTx& tx) -> Status {
    for (size_t i = 0; i < kMaxStorageEntries; ++i) {
      char key[16];
      // The zero padding makes key order equal to number order, on which the tie check below
      // depends. The longest key, "k16383", fits the buffer easily.
      std::snprintf(key, sizeof key, "k%05zu", i);
      // Entry 0 gets base + 1 s, the same as entry 1; every later entry i gets base + i s. Two
      // entries thus share the oldest time and only their keys can decide between them.
      WallTime t = base + seconds(i == 0 ? 1 : static_cast<int64_t>(i));
      if (auto st = tx.Put(Bucket::kStorage, key, Encode(StorageData{"d", t})); !st) return st;
    }
    return Ok();
  }));
  // The newest filled entry is at base + 16383 s, so after this step anything written counts as
  // the youngest.
  wall_.Advance(seconds(100000));
  log_.Sync();
  cache->SetStorage("k00005", "rewritten");  // an existing key: no eviction
  EXPECT_TRUE(log_.With("evict").empty());
  // The bucket holds 16384 entries, so each new key pushes out exactly one. k00000 and k00001 tie
  // on time and the smaller key goes first; k00002 at base + 2 s would be next.
  cache->SetStorage("new-1", "x");  // the 16,385th key
  cache->SetStorage("new-2", "x");
  EXPECT_THAT(log_.With("evict"),
              ElementsAre("[CacheFile] evict storage entry k00000 to make room for new-1",
                          "[CacheFile] evict storage entry k00001 to make room for new-2"));
  EXPECT_EQ(cache->GetStorage("k00000"), std::nullopt);
  EXPECT_EQ(cache->GetStorage("k00002"), "d");
  EXPECT_EQ(cache->GetStorage("k00005"), "rewritten");
}

TEST_F(CacheFileTest, CorruptStorageEntriesAreDropped) {
  auto cache = Make();
  // Neither value starts with a map header: c1 is not a map code, and 'g' is 67 in hex. Decoding
  // therefore fails on the first byte.
  PutRaw(*cache, Bucket::kStorage, "bad1", "\xc1");
  PutRaw(*cache, Bucket::kStorage, "bad2", "garbage");
  log_.Sync();
  // A read that meets an undecodable entry reports it as missing and also removes it from the
  // file.
  EXPECT_EQ(cache->GetStorage("bad1"), std::nullopt);
  auto lines = log_.With("[CacheFile]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[CacheFile] read cache for key bad1 failed: "));
  // Storing an unrelated key goes over the entries of the bucket, and this is where bad2 is found
  // and dropped.
  cache->SetStorage("good", "v");
  lines = log_.With("[CacheFile]");
  ASSERT_EQ(lines.size(), 1u) << "bad1 is gone already";
  EXPECT_THAT(lines[0], HasSubstr("[CacheFile] drop corrupted storage entry bad2: "));
  bool any_bad = false;
  cache->Update([&](WriteTx& tx) {
    // GetStorage would give nullopt for a damaged entry as well as for a missing one, so only a
    // raw Get shows that the entries are really gone.
    any_bad = tx.Get(Bucket::kStorage, "bad1").value() || tx.Get(Bucket::kStorage, "bad2").value();
    return Ok();
  });
  EXPECT_FALSE(any_bad);
  cache->DeleteStorage("good");
  EXPECT_EQ(cache->GetStorage("good"), std::nullopt);
}

TEST_F(CacheFileTest, FakeIpMappingsAndAddressForms) {
  auto cache = Make();
  auto v4 = NewFakeIpStore(cache);
  auto v6 = NewFakeIpStore6(cache);
  EXPECT_EQ(v4.BucketName(), "fakeip");
  EXPECT_EQ(v6.BucketName(), "fakeip6");
  const auto a = netip::AddrFrom4({198, 18, 0, 1}), b = netip::AddrFrom4({198, 18, 0, 2});
  v4.PutByHost("a.example", a);
  v4.PutByIP(a, "a.example");
  v4.PutByHost("b.example", b);
  v4.PutByIP(b, "b.example");
  EXPECT_EQ(v4.GetByHost("a.example"), a);
  EXPECT_EQ(v4.GetByIP(b), "b.example");
  EXPECT_EQ(v6.GetByHost("a.example"), std::nullopt) << "buckets are separate";

  v4.DelByIP(netip::AddrFrom4({198, 18, 0, 9}));  // unmapped: nothing changes
  // Deleting by address also has to look up the host stored under it; otherwise a.example would
  // still lead to an address that has been given up.
  v4.DelByIP(a);
  EXPECT_EQ(v4.GetByIP(a), std::nullopt);
  EXPECT_EQ(v4.GetByHost("a.example"), std::nullopt);
  EXPECT_EQ(v4.GetByHost("b.example"), b);
  EXPECT_EQ(v4.GetByIP(b), "b.example");

  // Stored forms: 4 bytes for IPv4, 16 for a mapped address (read back unmapped-free), none for
  // the zero address; other lengths read as not found.
  std::array<uint8_t, 16> mapped{};
  // Builds ::ffff:198.18.0.3. Byte 14 is the zero of the IPv4 part and keeps its initial value.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 198, mapped[13] = 18, mapped[15] = 3;
  const auto m = netip::AddrFrom16(mapped);
  EXPECT_EQ(AddrBytes(a).size(), 4u);
  EXPECT_EQ(AddrBytes(m).size(), 16u);
  EXPECT_EQ(AddrBytes(netip::Addr()), "");
  v6.PutByHost("m.example", m);
  auto got = v6.GetByHost("m.example");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Is4In6());
  EXPECT_EQ(*got, m);
  // Five bytes are neither an IPv4 nor an IPv6 address, so the entry reads as not found instead of
  // as a cut-off address.
  PutRaw(*cache, Bucket::kFakeIp, "five.example", "12345");
  EXPECT_EQ(v4.GetByHost("five.example"), std::nullopt);

  // The pool state keys share the bucket with the host names and can be written through the same
  // call. A flush has to take them along with the mappings.
  v4.PutByHost(std::string(kOffsetKey), b);
  v4.PutByHost(std::string(kCycleKey), b);
  ASSERT_TRUE(v4.FlushFakeIP());
  for (const std::string& k :
       {std::string(kOffsetKey), std::string(kCycleKey), std::string("b.example")}) {
    EXPECT_EQ(v4.GetByHost(k), std::nullopt) << k;
  }
  EXPECT_EQ(v4.GetByIP(b), std::nullopt);
  EXPECT_EQ(v6.GetByHost("m.example"), m) << "the other bucket stays";
  ASSERT_TRUE(NewFakeIpStore6(Make(dir_.File("other.db"))).FlushFakeIP()) << "missing bucket";
}

// A body that fails in a group is run alone and reports its error; the other bodies of the group
// run again together and commit.
TEST_F(CacheFileTest, AFailingBodyInAGroupLeavesTheOthersCommitted) {
  std::mutex mu;
  std::condition_variable cv;
  int queued = 0;
  bool release = false, leading = false;
  std::vector<std::string> runs;
  CacheFile::Options o;
  o.path = dir_.File("cache.db");
  o.clock = clock::System();
  // Runs for every queued write, including the one of "lead", so the count is already 1 when the
  // first of the three writers starts.
  o.on_queued = [&] {
    std::lock_guard lk(mu);
    ++queued;
    cv.notify_all();
  };
  auto cache = std::make_shared<CacheFile>(o);
  ASSERT_TRUE(cache->Enabled());

  auto body = [&](std::string name, bool fail) {
    // name and fail are copied because the returned body is used after body() has returned. The
    // rest is captured by reference and outlives the writers, which are joined below.
    return [&, name, fail](WriteTx& tx) -> Status {
      {
        std::lock_guard lk(mu);
        runs.push_back(name);
      }
      // The put comes before the failure on purpose: "bad" missing from the final map shows that a
      // failed body's writes are undone.
      if (auto st = tx.Put(Bucket::kSelected, name, "v"); !st) return st;
      if (fail) return Fail("body " + name + " failed");
      return Ok();
    };
  };
  // "lead" holds the writer until the three others are queued behind it.
  std::thread leader([&] {
    cache->Update([&](WriteTx& tx) -> Status {
      std::unique_lock lk(mu);
      leading = true;
      cv.notify_all();
      // Waiting gives mu back, so on_queued can still count the other writers while this body
      // keeps its transaction open.
      cv.wait(lk, [&] { return release; });
      return tx.Put(Bucket::kSelected, "lead", "v");
    });
  });
  {
    std::unique_lock lk(mu);
    // The others start only once "lead" is inside its body. Were they queued earlier, they could
    // join its group, and the order of runs would change.
    cv.wait(lk, [&] { return leading; });
  }
  std::vector<Status> results(3);
  std::vector<std::thread> writers;
  const char* names[] = {"b1", "bad", "b2"};
  for (int i = 0; i < 3; ++i) {
    // One at a time, so that the group keeps this order.
    writers.emplace_back([&, i] { results[i] = cache->Update(body(names[i], i == 1)); });
    std::unique_lock lk(mu);
    // "lead" counts as 1, so writer i brings the count to i + 2: 2, 3, then 4.
    cv.wait(lk, [&] { return queued == i + 2; });
  }
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  leader.join();
  for (auto& t : writers) t.join();

  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().Text(), "body bad failed");
  EXPECT_TRUE(results[2]);
  // The group runs b1 and then bad, which fails before b2 is reached. bad then runs alone and
  // fails again, and b1 and b2 run together and commit. "lead" doesn't record itself.
  EXPECT_THAT(runs, ElementsAre("b1", "bad", "bad", "b1", "b2"));
  EXPECT_EQ(cache->SelectedMap(),
            (std::map<std::string, std::string>{{"b1", "v"}, {"b2", "v"}, {"lead", "v"}}));
}

// Many tasks mapping fake IPs while others read: every write lands, readers never see a torn pair.
TEST_F(CacheFileTest, ConcurrentFakeIpWritersAndReaders) {
  auto cache = Make();
  auto store = NewFakeIpStore(cache);
  constexpr int kThreads = 8, kPerThread = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Steps of 37 sample six hosts of writer 0: 0, 37, 74, 111, 148 and 185.
      for (int i = 0; i < kPerThread; i += 37) {
        auto host = "h0-" + std::to_string(i) + ".example";
        auto ip = store.GetByHost(host);
        // The two lookups are separate reads, host first and address second, the reverse of the
        // writers' order. A host that isn't there yet is no error; a host whose address entry is
        // missing or names another host is.
        if (ip && store.GetByIP(*ip) != host) ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto ip = netip::AddrFrom4({198, 18, static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        auto host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example";
        // The address first, so a reader that finds the host also finds its address entry.
        store.PutByIP(ip, host);
        store.PutByHost(host, ip);
      }
    });
  }
  for (auto& w : writers) w.join();
  // The reader stops only after all writers are done, so it overlaps with the whole run of writes.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example";
      ASSERT_EQ(store.GetByHost(host),
                netip::AddrFrom4({198, 18, static_cast<uint8_t>(t), static_cast<uint8_t>(i)}));
    }
  }
}

// The second process: run by the test below through this same binary. It opens the file that
// the parent holds, on a clock that moves only by the open's own waits.
TEST(CacheFileSecondProcess, FindsTheFileLocked) {
  const char* path = std::getenv("VELORA_CACHEFILE_CHILD");
  if (!path) GTEST_SKIP() << "runs only as the child of LockedByAnotherProcess";
  LogRecorder log;
  CacheFile::SteadyTime now{};
  std::vector<CacheFile::Duration> waits;
  CacheFile::Options o;
  o.path = path;
  o.clock = clock::System();  // stored times; the lock wait runs on `now`
  o.now = [&] { return now; };
  // Each wait moves `now` instead of sleeping, so the full timeout passes without real delay and
  // the number of polls is exact.
  o.sleep = [&](CacheFile::Duration d) {
    waits.push_back(d);
    now += d;
  };
  auto cache = std::make_shared<CacheFile>(o);
  EXPECT_FALSE(cache->Enabled());
  EXPECT_EQ(now - CacheFile::SteadyTime{}, std::chrono::seconds(1)) << "gave up after 1 s";
  // The default timeout of 1 s divided by the default poll of 10 ms.
  EXPECT_EQ(waits.size(), 100u);
  EXPECT_THAT(log.With("[CacheFile]"), ElementsAre("[CacheFile] can't open cache file: timeout"));
  cache->SetSelected("child", "p");
  EXPECT_EQ(cache->SelectedMap(), std::nullopt);
  EXPECT_TRUE(NewFakeIpStore(cache).FlushFakeIP());
}

TEST_F(CacheFileTest, LockedByAnotherProcess) {
  auto cache = Make();
  cache->SetSelected("parent", "p");
  // The file must be open and held before the fork, or the child could get it first.
  ASSERT_TRUE(cache->Enabled());
  const std::string path = dir_.File("cache.db");
  // The child replaces itself with a new run of this binary straight away, because an LMDB
  // environment must not be used across a fork. If the exec fails it exits with 127, which the
  // exit status check below reports.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("VELORA_CACHEFILE_CHILD", path.c_str(), 1);
    ::execl("/proc/self/exe", "cachefile-child",
            "--gtest_filter=CacheFileSecondProcess.FindsTheFileLocked", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
  EXPECT_EQ(cache->SelectedMap(), (std::map<std::string, std::string>{{"parent", "p"}}))
      << "the child stored nothing";
  // Once the holder lets go, the next process opens the same content.
  ASSERT_TRUE(cache->Close());
  // A closed cache stays off, so reading the content again takes a new object.
  EXPECT_EQ(Make()->SelectedMap()->at("parent"), "p");
}

}  // namespace
}  // namespace orvane::component::profile::cachefile
