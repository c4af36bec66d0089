// The fake-IP pool: addresses of a reserved range handed out for domains in the fake-ip DNS mode,
// with the two-way mapping so that a connection to such an address can be routed by its domain.
//
// The cursor walks the range in a cycle; once it has wrapped, every address loses its previous
// domain before it is handed out again. The mapping lives in a Store: in memory (two LRU caches
// bounded by the pool's size) or in a persistent store that the engine's cache file provides, so
// that the mapping and the cursor survive a restart.
//
// Lookup API for the tunnel and listeners: Lookup (host → address, handing one out when new),
// LookBack (address → host), Exist (whether an address stands for a host now).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/lru/lru.h"
#include "common/netip/netip.h"
#include "constant/rule.h"

namespace orvane::component::fakeip {

// Where the cache file keeps one pool's mapping (its bucket "fakeip" or "fakeip6"). Both
// directions live in one bucket: deleting an address also deletes its host's entry, and the
// flush removes the whole bucket. The engine's cache file implements it.
class PersistentStore {
 public:
  virtual ~PersistentStore() = default;
  virtual std::optional<netip::Addr> GetByHost(std::string_view host) = 0;
  virtual void PutByHost(std::string_view host, const netip::Addr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, std::string_view host) = 0;
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
};
using PersistentStorePtr = std::shared_ptr<PersistentStore>;

// Opens the persistent store of one bucket ("fakeip" or "fakeip6").
using PersistentStoreFactory = std::function<PersistentStorePtr(std::string_view bucket)>;

// The mapping of one pool.
class Store {
 public:
  virtual ~Store() = default;
  virtual void CloneTo(Store& target) = 0;
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual bool Exist(const netip::Addr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual std::optional<netip::Addr> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(std::string_view host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, std::string_view host) = 0;
};

struct Options {
  netip::Prefix ipnet;
  size_t size = 1000;  // entries of each in-memory direction
  // Set: the mapping and the cursor live in the cache file; null: in memory.
  PersistentStoreFactory persistent;
};

class Pool {
 public:
  // "ipnet don't have valid ip" when the range is not valid or holds fewer than three addresses
  // to hand out (a /29 is the smallest IPv4 range).
  static Result<std::shared_ptr<Pool>> New(const Options& o);

  // The fake address of host (letter case ignored), handing out the next one when it has none.
  netip::Addr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);

  const netip::Addr& Gateway() const { return gateway_; }
  // The range's last address; never handed out.
  const netip::Addr& Broadcast() const { return last_; }
  const netip::Prefix& IPNet() const { return ipnet_; }

  // Takes over the old pool's mapping (in-memory stores only); the cursor starts anew, so each
  // address is taken from its old owner as the cursor reaches it.
  void CloneFrom(Pool& old);
  // Forgets the whole mapping and restarts the cursor; on a store error keeps the cursor.
  Status FlushFakeIP();
  // Writes the cursor into the cache file (persistent pools only).
  void StoreState();

 private:
  Pool() = default;
  netip::Addr Get(std::string_view host);
  void RestoreState();

  netip::Addr gateway_, first_, last_;
  netip::Prefix ipnet_;
  bool persistent_ = false;
  std::mutex mu_;
  netip::Addr offset_;
  bool cycle_ = false;
  std::unique_ptr<Store> store_;
};
using PoolPtr = std::shared_ptr<Pool>;

const Error& ErrInvalidIPNet();  // "ipnet don't have valid ip"

// Which domains keep real answers in fake-ip mode (the fake-ip filter).
struct Skipper {
  enum class Mode { kBlacklist = 0, kWhitelist = 1, kRule = 2 };
  std::vector<constant::RulePtr> Rules;  // used whenever not empty
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  Mode mode = Mode::kBlacklist;
  bool ShouldSkipped(std::string_view domain) const;
};

}  // namespace orvane::component::fakeip
