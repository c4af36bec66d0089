// The routes and policy rules that send traffic into a virtual adapter, and their removal.
//
// Plan turns an adapter's route settings into entries: a route per destination prefix (the whole
// family when none of that family is given) in the adapter's own table, a rule per excluded
// prefix that sends it to the main table first, and a rule per family that looks up the
// adapter's table. Install puts them into a System in that order; an entry the system already
// holds belongs to someone else and is neither counted as ours nor removed later. Remove takes
// out, in reverse order, exactly the entries this installation added.
//
// Linux keeps the entries in rtnetlink (NewSystem); NewFake is an in-memory system for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace velora::platform::route {

using orvane::Result;
using orvane::Status;
using orvane::netip::Prefix;

constexpr int kMainTable = 254;

struct Route {
  Prefix destination;  // masked
  std::string device;
  int table = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

// "lookup <table>" at a priority, for the destinations of `to` (none: every destination of the
// family).
struct Rule {
  int family = 4;  // 4 or 6
  int priority = 0;
  std::optional<Prefix> to;
  int table = 0;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Entry {
  enum class Kind { kRoute, kRule } kind = Kind::kRoute;
  Route route;
  Rule rule;
  std::string String() const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Settings {
  std::string device;
  int table = 2022;
  int rule_priority = 9000;
  bool inet4 = false, inet6 = false;  // the adapter has an address of the family
  std::vector<Prefix> route4, route6;
  std::vector<Prefix> exclude4, exclude6;
};

// The entries for settings, in installation order.
std::vector<Entry> Plan(const Settings& s);

// A routing table of the system. Add fails with kExists (and changes nothing) when an equal
// entry is there already; Delete with kMissing when none is.
class System {
 public:
  enum class Outcome { kDone, kExists, kMissing, kFailed };
  virtual ~System() = default;
  virtual Outcome Add(const Entry& e, std::string* error) = 0;
  virtual Outcome Delete(const Entry& e, std::string* error) = 0;
  // The device of the main table's default route of the family (4 or 6) with the lowest metric,
  // leaving out `skip`; empty when there is none.
  virtual std::string DefaultInterface(int family, const std::string& skip) = 0;
};
using SystemPtr = std::shared_ptr<System>;

// Linux: rtnetlink in the caller's network namespace.
SystemPtr NewSystem();

class FakeSystem : public System {
 public:
  // What the table holds now, in the order it was added.
  virtual std::vector<Entry> Entries() const = 0;
  // Makes every Add of an entry equal to e fail.
  virtual void FailOn(const Entry& e) = 0;
  // What DefaultInterface answers for the family.
  virtual void SetDefaultInterface(int family, std::string name) = 0;
};
std::shared_ptr<FakeSystem> NewFake();

// The entries one adapter added.
class Installation {
 public:
  Installation(SystemPtr system, std::vector<Entry> added)
      : system_(std::move(system)), added_(std::move(added)) {}
  ~Installation() { (void)Remove(); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::vector<Entry>& Added() const { return added_; }
  // Deletes what was added, newest first; entries someone else removed meanwhile are skipped.
  // Idempotent. The error names the first entry that could not be deleted.
  Status Remove();

 private:
  SystemPtr system_;
  std::vector<Entry> added_;
};

// Adds the entries; on a failure the ones added so far are removed again and the error names the
// entry that failed.
Result<std::unique_ptr<Installation>> Install(const SystemPtr& system,
                                              const std::vector<Entry>& entries);

}  // namespace velora::platform::route
