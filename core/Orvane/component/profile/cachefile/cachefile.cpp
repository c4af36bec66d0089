#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "log/log.h"

namespace orvane::component::profile::cachefile {

namespace {

constexpr std::array<std::string_view, kBucketCount> kNames = {
    "selected", "etag", "fakeip", "fakeip6", "storage", "subscriptioninfo"};

Error LmdbError(int rc) { return Error::New(mdb_strerror(rc)); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view Str(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// The open errors by which LMDB says that the file is not a usable database of its kind.
bool Damaged(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED;
}

struct OpenError {
  Error err;
  bool damaged = false;
};

}  // namespace

std::string_view BucketName(Bucket b) { return kNames[static_cast<size_t>(b)]; }

// WriteTx

Result<MDB_dbi> WriteTx::Dbi(Bucket b, bool create) {
  const size_t i = static_cast<size_t>(b);
  if (MDB_dbi d = file_.LoadDbi(b)) return d;
  if (created_[i]) return created_[i];
  if (!create) return MDB_dbi{0};
  MDB_dbi d = 0;
  std::lock_guard lk(file_.dbi_open_mu_);
  int rc = mdb_dbi_open(txn_, kNames[i].data(), MDB_CREATE, &d);
  if (rc != 0) return Fail(LmdbError(rc));
  created_[i] = d;
  return d;
}

Result<std::optional<std::string>> WriteTx::Get(Bucket b, std::string_view key) {
  auto d = Dbi(b, false);
  if (!d) return Fail(d.error());
  if (*d == 0) return std::optional<std::string>();
  MDB_val k = Val(key), v;
  int rc = mdb_get(txn_, *d, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return Fail(LmdbError(rc));
  return std::optional<std::string>(std::string(Str(v)));
}

Status WriteTx::Put(Bucket b, std::string_view key, std::string_view value) {
  auto d = Dbi(b, true);
  if (!d) return Fail(d.error());
  MDB_val k = Val(key), v = Val(value);
  int rc = mdb_put(txn_, *d, &k, &v, 0);
  if (rc != 0) return Fail(LmdbError(rc));
  return Ok();
}

Status WriteTx::Delete(Bucket b, std::string_view key) {
  auto d = Dbi(b, false);
  if (!d) return Fail(d.error());
  if (*d == 0 || key.empty()) return Ok();
  MDB_val k = Val(key);
  int rc = mdb_del(txn_, *d, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(LmdbError(rc));
  return Ok();
}

Status WriteTx::Drop(Bucket b) {
  auto d = Dbi(b, false);
  if (!d) return Fail(d.error());
  if (*d == 0) return Ok();
  // Emptied rather than deleted, so that the handle stays valid for concurrent readers; an empty
  // bucket and a missing one read the same.
  int rc = mdb_drop(txn_, *d, 0);
  if (rc != 0) return Fail(LmdbError(rc));
  return Ok();
}

Status WriteTx::ForEach(Bucket b,
                        const std::function<Status(std::string_view, std::string_view)>& fn) {
  auto d = Dbi(b, false);
  if (!d) return Fail(d.error());
  if (*d == 0) return Ok();
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn_, *d, &cur);
  if (rc != 0) return Fail(LmdbError(rc));
  MDB_val k, v;
  Status out = Ok();
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    if (auto st = fn(Str(k), Str(v)); !st) {
      out = st;
      break;
    }
  }
  if (out && rc != MDB_NOTFOUND) out = Fail(LmdbError(rc));
  mdb_cursor_close(cur);
  return out;
}

// CacheFile

CacheFile::CacheFile(Options options) : options_(std::move(options)) {
  if (!options_.wall_now || !options_.now) {
    auto clock = clock::Require(options_.clock, "cache file");
    if (!options_.wall_now) {
      options_.wall_now = [clock] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->WallNow());
      };
    }
    if (!options_.now) options_.now = [clock] { return clock->Now(); };
  }
  if (!options_.sleep) options_.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  if (options_.max_batch == 0) options_.max_batch = 1;
}

CacheFile::~CacheFile() { CloseEnv(); }

void CacheFile::CloseEnv() {
  if (MDB_env* env = env_.exchange(nullptr)) mdb_env_close(env);
  for (auto& d : dbis_) d.store(0);
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool CacheFile::Enabled() {
  std::call_once(once_, [this] { Open(); });
  return env_.load(std::memory_order_acquire) != nullptr;
}

// One attempt: hold the file exclusively (waiting for another process at most lock_timeout),
// then open it with LMDB. *damaged tells that LMDB rejected the file's content.
Status CacheFile::OpenOnce(bool* damaged) {
  *damaged = false;
  const std::string& path = options_.path;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  const SteadyTime deadline = options_.now() + options_.lock_timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd);
      return Fail(Errorf("lock %s: %s", path, std::strerror(e)));
    }
    if (options_.now() >= deadline) {
      ::close(fd);
      return Fail(Error::New("timeout", Error::kTimeout));
    }
    options_.sleep(options_.lock_poll);
  }
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, kBucketCount + 2);
  if (rc == 0) rc = mdb_env_set_mapsize(env, options_.map_size);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
  if (rc == 0) {
    // Handles of the buckets the file already has.
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0) {
      for (size_t i = 0; i < kBucketCount; ++i) {
        MDB_dbi d = 0;
        int r = mdb_dbi_open(txn, kNames[i].data(), 0, &d);
        if (r == 0) {
          dbis_[i].store(d);
        } else if (r != MDB_NOTFOUND) {
          rc = r;
          break;
        }
      }
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
    }
  }
  if (rc != 0) {
    for (auto& d : dbis_) d.store(0);
    if (env) mdb_env_close(env);
    ::close(fd);
    *damaged = Damaged(rc);
    return Fail(LmdbError(rc));
  }
  lock_fd_ = fd;
  env_.store(env, std::memory_order_release);
  return Ok();
}

void CacheFile::Open() {
  bool damaged = false;
  Status st = OpenOnce(&damaged);
  if (!st && damaged) {
    bool removed = ::unlink(options_.path.c_str()) == 0;
    if (!removed) {
      Error rm = Errorf("remove %s: %s", options_.path, std::strerror(errno));
      log::Warnln("[CacheFile] remove invalid cache file error: %s", rm.Text());
      st = Fail(rm);
    } else {
      ::unlink((options_.path + "-lock").c_str());  // LMDB's reader table of the old file
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      st = OpenOnce(&damaged);
    }
  }
  if (!st) log::Warnln("[CacheFile] can't open cache file: %s", st.error().Text());
}

Status CacheFile::Close() {
  Enabled();
  std::lock_guard lk(group_mu_);  // no group is committing while the store goes away
  CloseEnv();
  return Ok();
}

// Group commit

Status CacheFile::Update(std::function<Status(WriteTx&)> body) {
  if (!Enabled()) return Ok();
  Pending p{std::move(body), Ok(), false};
  std::unique_lock lk(group_mu_);
  queue_.push_back(&p);
  if (options_.on_queued) {
    lk.unlock();
    options_.on_queued();
    lk.lock();
  }
  while (!p.done) {
    if (leader_) {
      group_cv_.wait(lk);
      continue;
    }
    leader_ = true;
    std::deque<Pending*> group;
    while (!queue_.empty() && group.size() < options_.max_batch) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    lk.unlock();
    RunGroup(group);
    lk.lock();
    for (Pending* q : group) q->done = true;
    leader_ = false;
    group_cv_.notify_all();
  }
  return p.result;
}

Status CacheFile::RunTxn(const std::deque<Pending*>& bodies, size_t* failed) {
  *failed = bodies.size();
  MDB_env* env = env_.load(std::memory_order_acquire);
  if (!env) return Fail("cache file is closed");
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc != 0) return Fail(LmdbError(rc));
  WriteTx tx(*this, txn);
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (auto st = bodies[i]->body(tx); !st) {
      mdb_txn_abort(txn);
      *failed = i;
      return st;
    }
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return Fail(LmdbError(rc));
  for (size_t i = 0; i < kBucketCount; ++i) {
    if (tx.created_[i]) dbis_[i].store(tx.created_[i], std::memory_order_release);
  }
  return Ok();
}

Status CacheFile::RunSolo(Pending* p) {
  size_t failed;
  return RunTxn({p}, &failed);
}

void CacheFile::RunGroup(std::deque<Pending*> group) {
  while (!group.empty()) {
    size_t failed;
    Status st = RunTxn(group, &failed);
    if (failed == group.size()) {
      for (Pending* p : group) p->result = st;
      return;
    }
    // The failing body runs alone and keeps its own result; the others go again together.
    Pending* bad = group[failed];
    group.erase(group.begin() + static_cast<std::ptrdiff_t>(failed));
    bad->result = RunSolo(bad);
  }
}

bool CacheFile::View(
    const std::function<void(MDB_txn*, const std::array<MDB_dbi, kBucketCount>&)>& fn) {
  if (!Enabled()) return false;
  MDB_env* env = env_.load(std::memory_order_acquire);
  if (!env) return false;
  // Handles first: a handle published before the transaction starts is valid in it.
  std::array<MDB_dbi, kBucketCount> dbis;
  for (size_t i = 0; i < kBucketCount; ++i) dbis[i] = dbis_[i].load(std::memory_order_acquire);
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return false;
  fn(txn, dbis);
  mdb_txn_abort(txn);
  return true;
}

std::optional<std::string> CacheFile::ReadValue(Bucket b, std::string_view key) {
  std::optional<std::string> out;
  if (key.empty()) return out;
  View([&](MDB_txn* txn, const std::array<MDB_dbi, kBucketCount>& dbis) {
    MDB_dbi d = dbis[static_cast<size_t>(b)];
    if (d == 0) return;
    MDB_val k = Val(key), v;
    if (mdb_get(txn, d, &k, &v) == 0) out = std::string(Str(v));
  });
  return out;
}

// Typed operations

void CacheFile::SetSelected(const std::string& group, const std::string& proxy) {
  if (!StoreSelected() || !Enabled()) return;
  auto st = Update([&](WriteTx& tx) { return tx.Put(Bucket::kSelected, group, proxy); });
  if (!st) log::Warnln("[CacheFile] write cache to %s failed: %s", Path(), st.error().Text());
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected()) return std::nullopt;
  std::map<std::string, std::string> out;
  bool ok = View([&](MDB_txn* txn, const std::array<MDB_dbi, kBucketCount>& dbis) {
    MDB_dbi d = dbis[static_cast<size_t>(Bucket::kSelected)];
    if (d == 0) return;
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn, d, &cur) != 0) return;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      out.emplace(std::string(Str(k)), std::string(Str(v)));
    }
    mdb_cursor_close(cur);
  });
  if (!ok) return std::nullopt;
  return out;
}

void CacheFile::SetETagWithHash(const std::string& url, const EtagWithHash& record) {
  if (!Enabled()) return;
  std::string value = Encode(record);
  auto st = Update([&](WriteTx& tx) { return tx.Put(Bucket::kEtag, url, value); });
  if (!st) log::Warnln("[CacheFile] write cache to %s failed: %s", Path(), st.error().Text());
}

EtagWithHash CacheFile::GetETagWithHash(const std::string& url) {
  EtagWithHash out;
  if (auto v = ReadValue(Bucket::kEtag, url)) (void)Decode(*v, &out);
  return out;
}

std::optional<std::string> CacheFile::GetStorage(const std::string& key) {
  auto v = ReadValue(Bucket::kStorage, key);
  if (!v) return std::nullopt;
  StorageData data;
  if (auto st = Decode(*v, &data); !st) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, st.error().Text());
    DeleteStorage(key);
    return std::nullopt;
  }
  return data.Data;
}

void CacheFile::SetStorage(const std::string& key, std::string data) {
  if (!Enabled()) return;
  if (key.size() > kMaxStorageKeyLen) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key,
                static_cast<int64_t>(kMaxStorageKeyLen));
    return;
  }
  if (data.size() > kMaxStorageSize) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key,
                static_cast<int64_t>(kMaxStorageSize));
    return;
  }
  const size_t new_len = data.size();
  const std::string value = Encode(StorageData{std::move(data), options_.wall_now()});
  auto st = Update([&](WriteTx& tx) -> Status {
    struct Entry {
      std::string key;
      WallTime time;
      size_t size;
    };
    std::vector<Entry> others;
    std::vector<std::string> corrupt;
    size_t total = 0;
    auto walk = tx.ForEach(Bucket::kStorage, [&](std::string_view k, std::string_view v) {
      StorageData d;
      if (auto dst = Decode(v, &d); !dst) {
        log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", k, dst.error().Text());
        corrupt.emplace_back(k);
        return Ok();
      }
      if (k != key) {
        const size_t len = d.Data ? d.Data->size() : 0;
        total += len;
        others.push_back({std::string(k), d.Time, len});
      }
      return Ok();
    });
    if (!walk) return walk;
    for (const auto& k : corrupt) {
      if (auto dst = tx.Delete(Bucket::kStorage, k); !dst) return dst;
    }
    std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.key < b.key;
    });
    size_t count = others.size();
    for (const auto& e : others) {
      if (new_len + total <= kMaxStorageSize && count < kMaxStorageEntries) break;
      if (auto dst = tx.Delete(Bucket::kStorage, e.key); !dst) return dst;
      log::Infoln("[CacheFile] evict storage entry %s to make room for %s", e.key, key);
      --count;
      total -= e.size;
    }
    return tx.Put(Bucket::kStorage, key, value);
  });
  if (!st) log::Warnln("[CacheFile] write cache to %s failed: %s", Path(), st.error().Text());
}

void CacheFile::DeleteStorage(const std::string& key) {
  if (!Enabled()) return;
  auto st = Update([&](WriteTx& tx) { return tx.Delete(Bucket::kStorage, key); });
  if (!st) log::Warnln("[CacheFile] delete cache from %s failed: %s", Path(), st.error().Text());
}

void CacheFile::SetSubscriptionInfo(const std::string& name, const std::string& info) {
  if (!Enabled()) return;
  auto st = Update([&](WriteTx& tx) { return tx.Put(Bucket::kSubscriptionInfo, name, info); });
  if (!st) log::Warnln("[CacheFile] write cache to %s failed: %s", Path(), st.error().Text());
}

std::string CacheFile::GetSubscriptionInfo(const std::string& name) {
  return ReadValue(Bucket::kSubscriptionInfo, name).value_or("");
}

// Fake-IP stores

std::string AddrBytes(const netip::Addr& ip) {
  if (!ip.IsValid()) return {};
  if (ip.Is4()) {
    auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto b = ip.As16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<netip::Addr> AddrFromBytes(std::string_view b) {
  if (b.size() == 4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), b.data(), 4);
    return netip::AddrFrom4(a);
  }
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return netip::AddrFrom16(a);
  }
  return std::nullopt;
}

FakeIpStore NewFakeIpStore(const CacheFilePtr& file) { return FakeIpStore(file, Bucket::kFakeIp); }
FakeIpStore NewFakeIpStore6(const CacheFilePtr& file) {
  return FakeIpStore(file, Bucket::kFakeIp6);
}

std::optional<netip::Addr> FakeIpStore::GetByHost(const std::string& host) {
  auto v = file_->ReadValue(bucket_, host);
  if (!v) return std::nullopt;
  return AddrFromBytes(*v);
}

void FakeIpStore::PutByHost(const std::string& host, const netip::Addr& ip) {
  if (!file_->Enabled()) return;
  const std::string value = AddrBytes(ip);
  auto st = file_->Update([&](WriteTx& tx) { return tx.Put(bucket_, host, value); });
  if (!st) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", file_->Path(), st.error().Text());
  }
}

std::optional<std::string> FakeIpStore::GetByIP(const netip::Addr& ip) {
  return file_->ReadValue(bucket_, AddrBytes(ip));
}

void FakeIpStore::PutByIP(const netip::Addr& ip, const std::string& host) {
  if (!file_->Enabled()) return;
  const std::string key = AddrBytes(ip);
  auto st = file_->Update([&](WriteTx& tx) { return tx.Put(bucket_, key, host); });
  if (!st) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", file_->Path(), st.error().Text());
  }
}

void FakeIpStore::DelByIP(const netip::Addr& ip) {
  if (!file_->Enabled()) return;
  const std::string key = AddrBytes(ip);
  auto st = file_->Update([&](WriteTx& tx) -> Status {
    auto host = tx.Get(bucket_, key);
    if (!host) return Fail(host.error());
    if (auto ds = tx.Delete(bucket_, key); !ds) return ds;
    if (*host && !(*host)->empty()) return tx.Delete(bucket_, **host);
    return Ok();
  });
  if (!st) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", file_->Path(), st.error().Text());
  }
}

Status FakeIpStore::FlushFakeIP() {
  return file_->Update([&](WriteTx& tx) { return tx.Drop(bucket_); });
}

namespace {

class PoolStore final : public fakeip::PersistentStore {
 public:
  explicit PoolStore(FakeIpStore s) : s_(std::move(s)) {}
  std::optional<netip::Addr> GetByHost(std::string_view host) override {
    return s_.GetByHost(std::string(host));
  }
  void PutByHost(std::string_view host, const netip::Addr& ip) override {
    s_.PutByHost(std::string(host), ip);
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return s_.GetByIP(ip); }
  void PutByIP(const netip::Addr& ip, std::string_view host) override {
    s_.PutByIP(ip, std::string(host));
  }
  void DelByIP(const netip::Addr& ip) override { s_.DelByIP(ip); }
  Status FlushFakeIP() override { return s_.FlushFakeIP(); }

 private:
  FakeIpStore s_;
};

}  // namespace

fakeip::PersistentStorePtr NewFakeIpPersistentStore(const CacheFilePtr& file,
                                                    std::string_view bucket) {
  if (!file) return nullptr;
  if (bucket == BucketName(Bucket::kFakeIp)) {
    return std::make_shared<PoolStore>(NewFakeIpStore(file));
  }
  if (bucket == BucketName(Bucket::kFakeIp6)) {
    return std::make_shared<PoolStore>(NewFakeIpStore6(file));
  }
  return nullptr;
}

}  // namespace orvane::component::profile::cachefile
