// The cache file's fake-IP reads and writes (group commit on LMDB) against raw LMDB loops doing
// the same gets and puts on the same machine, in the same run.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "component/profile/cachefile/cachefile.h"

namespace {

namespace cf = orvane::component::profile::cachefile;
namespace fs = std::filesystem;

constexpr int kHosts = 10000;

std::string Dir() {
  static const std::string d = [] {
    auto p = fs::temp_directory_path() / ("bench-cachefile-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
  }();
  return d;
}

std::string Host(int i) { return "host-" + std::to_string(i) + ".example.com"; }
orvane::netip::Addr Ip(int i) {
  return orvane::netip::AddrFrom4(
      {198, 18, static_cast<uint8_t>((i >> 8) & 0xff), static_cast<uint8_t>(i & 0xff)});
}

cf::CacheFilePtr Cache() {
  static cf::CacheFilePtr c = [] {
    cf::CacheFile::Options o;
    o.path = Dir() + "/cache.db";
    o.clock = orvane::clock::System();
    auto c = std::make_shared<cf::CacheFile>(o);
    c->Update([](cf::WriteTx& tx) -> orvane::Status {
      for (int i = 0; i < kHosts; ++i) {
        if (auto st = tx.Put(cf::Bucket::kFakeIp, Host(i), cf::AddrBytes(Ip(i))); !st) return st;
      }
      return orvane::Ok();
    });
    return c;
  }();
  return c;
}

// The reference: one LMDB environment with one named database, used directly.
struct Raw {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};
Raw& RawEnv() {
  static Raw r = [] {
    Raw r;
    mdb_env_create(&r.env);
    mdb_env_set_maxdbs(r.env, 8);
    mdb_env_set_mapsize(r.env, size_t{512} << 20);
    mdb_env_open(r.env, (Dir() + "/raw.db").c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
    MDB_txn* txn;
    mdb_txn_begin(r.env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "fakeip", MDB_CREATE, &r.dbi);
    for (int i = 0; i < kHosts; ++i) {
      std::string k = Host(i), v = cf::AddrBytes(Ip(i));
      MDB_val kv{k.size(), k.data()}, vv{v.size(), v.data()};
      mdb_put(txn, r.dbi, &kv, &vv, 0);
    }
    mdb_txn_commit(txn);
    return r;
  }();
  return r;
}

void BM_CacheGetByHost(benchmark::State& state) {
  auto store = cf::NewFakeIpStore(Cache());
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto ip = store.GetByHost(Host(i++ % kHosts));
    benchmark::DoNotOptimize(ip);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetByHost)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawLmdbGet(benchmark::State& state) {
  Raw& r = RawEnv();
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::string k = Host(i++ % kHosts);
    MDB_txn* txn;
    mdb_txn_begin(r.env, nullptr, MDB_RDONLY, &txn);
    MDB_val kv{k.size(), k.data()}, vv;
    int rc = mdb_get(txn, r.dbi, &kv, &vv);
    std::string v(static_cast<char*>(vv.mv_data), rc == 0 ? vv.mv_size : 0);
    benchmark::DoNotOptimize(v);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLmdbGet)->Threads(1)->Threads(8)->UseRealTime();

// Fake-IP persistence under load: every thread maps new hosts (both directions, as the pool
// does). Writers share commits through the group commit.
void BM_CachePutMapping(benchmark::State& state) {
  auto store = cf::NewFakeIpStore(Cache());
  static std::atomic<int> next{kHosts};
  for (auto _ : state) {
    int i = next++;
    store.PutByIP(Ip(i), Host(i));
    store.PutByHost(Host(i), Ip(i));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachePutMapping)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The reference: the same two puts as two write transactions of their own, each committed (and
// synced) by LMDB; threads queue on LMDB's writer lock.
void BM_RawLmdbPutMapping(benchmark::State& state) {
  Raw& r = RawEnv();
  static std::atomic<int> next{kHosts};
  auto put = [&](const std::string& k, const std::string& v) {
    MDB_txn* txn;
    mdb_txn_begin(r.env, nullptr, 0, &txn);
    MDB_val kv{k.size(), const_cast<char*>(k.data())}, vv{v.size(), const_cast<char*>(v.data())};
    mdb_put(txn, r.dbi, &kv, &vv, 0);
    mdb_txn_commit(txn);
  };
  for (auto _ : state) {
    int i = next++;
    put(cf::AddrBytes(Ip(i)), Host(i));
    put(Host(i), cf::AddrBytes(Ip(i)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLmdbPutMapping)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The controller's storage write: scan, decode and evict check over 1,000 entries, then put.
void BM_CacheSetStorage(benchmark::State& state) {
  static cf::CacheFilePtr c = [] {
    cf::CacheFile::Options o;
    o.path = Dir() + "/storage.db";
    o.clock = orvane::clock::System();
    auto c = std::make_shared<cf::CacheFile>(o);
    for (int i = 0; i < 1000; ++i) c->SetStorage("key-" + std::to_string(i), std::string(64, 'd'));
    return c;
  }();
  int i = 0;
  for (auto _ : state) c->SetStorage("key-" + std::to_string(i++ % 1000), std::string(64, 'e'));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheSetStorage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
