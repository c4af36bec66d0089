// The engine's persistent cache `cache.db` (group selections, entity tags with content digests,
// fake-IP maps, the controller's storage, subscription usage headers) on LMDB.
//
// The cache is best-effort: failures are logged and swallowed, and when the file cannot be opened
// (another process holds it, access denied, ...) the cache is off: every write does nothing and
// every read finds nothing. The file is opened on the first use; a file that LMDB rejects as
// damaged (not an LMDB file, another format version, corrupted) is removed and created anew.
//
// One CacheFile exists per engine (the composition root owns it). Writers share transactions: a
// write joins the transaction of the writer in progress or leads the next one (group commit), so
// the small frequent fake-IP writes of many connections share commits. A write body that fails is
// taken out of its group and run alone; the other bodies of the group run again and commit.
#pragma once

#include <lmdb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/netip/netip.h"
#include "component/fakeip/pool.h"
#include "component/profile/cachefile/msgpack.h"

namespace orvane::component::profile::cachefile {

enum class Bucket : size_t { kSelected, kEtag, kFakeIp, kFakeIp6, kStorage, kSubscriptionInfo };
inline constexpr size_t kBucketCount = 6;
std::string_view BucketName(Bucket b);

// The storage bucket's limits.
inline constexpr size_t kMaxStorageKeyLen = 64;
inline constexpr size_t kMaxStorageSize = 1048576;
inline constexpr size_t kMaxStorageEntries = 16384;

// Pool state keys kept in a fake-IP bucket.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

// The transaction a write body runs in. Buckets are created by the first put into them.
class WriteTx {
 public:
  // nullopt for a missing key or bucket.
  Result<std::optional<std::string>> Get(Bucket b, std::string_view key);
  Status Put(Bucket b, std::string_view key, std::string_view value);
  // A missing key or bucket is no error.
  Status Delete(Bucket b, std::string_view key);
  // Removes every entry of the bucket (nothing when it is missing).
  Status Drop(Bucket b);
  // Every pair in key order; an error from fn ends the walk with that error.
  Status ForEach(Bucket b, const std::function<Status(std::string_view, std::string_view)>& fn);

 private:
  friend class CacheFile;
  WriteTx(class CacheFile& file, MDB_txn* txn) : file_(file), txn_(txn) {}
  Result<MDB_dbi> Dbi(Bucket b, bool create);

  CacheFile& file_;
  MDB_txn* txn_;
  std::array<MDB_dbi, kBucketCount> created_{};  // opened by this transaction, published on commit
};

class CacheFile {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  struct Options {
    std::string path;  // the cache file, e.g. home + "/cache.db"
    // The engine's clock: the wall time of stored records and the time of the lock wait. Required
    // unless both wall_now and now are given (tests that step them by hand).
    clock::ClockPtr clock;
    // The wall clock of stored times (default: the clock's wall time).
    std::function<WallTime()> wall_now;
    // How long the open waits for another process to let go of the file, and the time of that
    // wait (now, default the clock's, and a blocking sleep). Default wait: 1 second.
    Duration lock_timeout = std::chrono::seconds(1);
    Duration lock_poll = std::chrono::milliseconds(10);
    std::function<SteadyTime()> now;
    std::function<void(Duration)> sleep;
    // LMDB's map (the largest the file may grow to) and the group commit's largest group.
    size_t map_size = size_t{512} << 20;
    size_t max_batch = 1000;
    // Test hook: called after a write is queued for a group, before it waits.
    std::function<void()> on_queued;
  };

  explicit CacheFile(Options options);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  const std::string& Path() const { return options_.path; }
  // Opens the file on the first call; whether the cache is on.
  bool Enabled();

  // The store-selected switch (on until a configuration sets it).
  void SetStoreSelected(bool on) { store_selected_.store(on); }
  bool StoreSelected() const { return store_selected_.load(); }

  void SetSelected(const std::string& group, const std::string& proxy);
  // None when the switch or the cache is off; an empty map when the bucket is missing.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(const std::string& url, const EtagWithHash& record);
  // The zero record when none is stored; a damaged record gives the fields read before the damage.
  EtagWithHash GetETagWithHash(const std::string& url);

  std::optional<std::string> GetStorage(const std::string& key);
  void SetStorage(const std::string& key, std::string data);
  void DeleteStorage(const std::string& key);

  void SetSubscriptionInfo(const std::string& name, const std::string& info);
  std::string GetSubscriptionInfo(const std::string& name);

  // Closes the store; later operations find the cache off. Only for the end of the process (or
  // of a test): no other operation may run meanwhile.
  Status Close();

  // Runs body in a write transaction of the group commit. The body may run more than once, so it
  // only reads its captured arguments and the transaction. Off: does nothing, returns Ok.
  Status Update(std::function<Status(WriteTx&)> body);
  // Runs fn in a read-only transaction; false when the cache is off or the transaction failed.
  bool View(const std::function<void(MDB_txn*, const std::array<MDB_dbi, kBucketCount>&)>& fn);

 private:
  friend class WriteTx;
  friend class FakeIpStore;
  struct Pending {
    std::function<Status(WriteTx&)> body;
    Status result;
    bool done = false;
  };
  void Open();
  Status OpenOnce(bool* damaged);
  void CloseEnv();
  void RunGroup(std::deque<Pending*> group);
  Status RunSolo(Pending* p);
  // Runs the bodies in one transaction; on a body's failure the index of that body.
  Status RunTxn(const std::deque<Pending*>& bodies, size_t* failed);
  MDB_dbi LoadDbi(Bucket b) const {
    return dbis_[static_cast<size_t>(b)].load(std::memory_order_acquire);
  }
  std::optional<std::string> ReadValue(Bucket b, std::string_view key);

  Options options_;
  std::once_flag once_;
  std::atomic<bool> store_selected_{true};
  std::atomic<MDB_env*> env_{nullptr};
  int lock_fd_ = -1;
  // Handles of the buckets that exist (0: missing); written by the writer after a commit.
  std::array<std::atomic<MDB_dbi>, kBucketCount> dbis_{};
  std::mutex dbi_open_mu_;  // LMDB allows one mdb_dbi_open at a time

  std::mutex group_mu_;
  std::condition_variable group_cv_;
  std::deque<Pending*> queue_;
  bool leader_ = false;
};
using CacheFilePtr = std::shared_ptr<CacheFile>;

// A view of the cache for one fake-IP bucket ("fakeip" or "fakeip6"). Both directions of a
// mapping live in the bucket: host -> address bytes and address bytes -> host.
class FakeIpStore {
 public:
  FakeIpStore(CacheFilePtr file, Bucket bucket) : file_(std::move(file)), bucket_(bucket) {}
  // The shared cache file, for every other operation.
  CacheFile& File() const { return *file_; }
  std::string_view BucketName() const { return cachefile::BucketName(bucket_); }

  std::optional<netip::Addr> GetByHost(const std::string& host);
  void PutByHost(const std::string& host, const netip::Addr& ip);
  std::optional<std::string> GetByIP(const netip::Addr& ip);
  void PutByIP(const netip::Addr& ip, const std::string& host);
  // Removes the address entry and the entry of the host it mapped to.
  void DelByIP(const netip::Addr& ip);
  // Removes every mapping and the pool state keys.
  Status FlushFakeIP();

 private:
  CacheFilePtr file_;
  Bucket bucket_;
};

FakeIpStore NewFakeIpStore(const CacheFilePtr& file);   // "fakeip"
FakeIpStore NewFakeIpStore6(const CacheFilePtr& file);  // "fakeip6"
// A fake-IP pool's persistent store in the cache file, for the bucket the pool names ("fakeip" or
// "fakeip6"); null for any other name or without a file.
fakeip::PersistentStorePtr NewFakeIpPersistentStore(const CacheFilePtr& file,
                                                    std::string_view bucket);

// An address as stored: 4 bytes for IPv4, 16 for any other valid address, empty for the zero one.
std::string AddrBytes(const netip::Addr& ip);
// 4 or 16 bytes read as an address (16 bytes keep their IPv6 form); other lengths: nullopt.
std::optional<netip::Addr> AddrFromBytes(std::string_view b);

}  // namespace orvane::component::profile::cachefile
