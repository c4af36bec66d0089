// The routes and policy rules that send traffic into a virtual adapter, and their removal.
//
// Plan turns an adapter's route settings into entries: a route per destination prefix (the whole
// family when none of that family is given) in the adapter's own table; at the rule priority,
// the exclusions that send traffic to the main table first (excluded destinations, user ids,
// source and destination ports of TCP and UDP, traffic in from or out to an excluded interface);
// one above it, the rules that look up the adapter's table (one per included interface and user
// id range, or one for everything). Install puts them into a System in that order; an entry the
// system already holds belongs to someone else and is neither counted as ours nor removed later,
// so an adapter first clears what an earlier one at its table and priorities left (RemoveStale).
// Remove takes out, in reverse order, exactly the entries this installation added.
//
// Strict routing: what is meant for the adapter never takes another road. Each destination of
// the adapter's table also gets an unreachable route of the highest metric there, so when the
// adapter's own routes go (the adapter is down or gone) the traffic is refused instead of falling
// through to the main table; a family the adapter has no address for is refused as a whole
// (an IPv4-only adapter does not let IPv6 leave beside it). Sockets bound to an interface (the
// engine's own, with auto-detect-interface) skip the adapter's routes but would meet these
// refusals, so PlanBound adds, first, a rule per bound-to interface that sends them to the main
// table; the caller keeps that list to the system's interfaces as they come and go.
//
// Linux keeps the entries in rtnetlink (NewSystem); NewFake is an in-memory system for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace velora::platform::route {

using orvane::Result;
using orvane::Status;
using orvane::netip::Prefix;

constexpr int kMainTable = 254;

// The highest metric: a route there is taken only when no other one of the table matches.
constexpr uint32_t kFallbackMetric = 0xffffffff;

template <class T>
struct Span {
  T start = 0, end = 0;  // both included
  friend bool operator==(const Span&, const Span&) = default;
};
using UidRange = Span<uint32_t>;
using PortRange = Span<uint16_t>;

struct Route {
  enum class Type { kUnicast, kUnreachable };
  Prefix destination;  // masked
  std::string device;  // empty for an unreachable route
  int table = 0;
  Type type = Type::kUnicast;
  uint32_t metric = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

// "lookup <table>" (or a refusal) at a priority, for the traffic its selectors match: the
// destinations of `to` (none: every destination of the family), a user id range, a
// source or destination port range of one IP protocol, the interface it comes in from or
// leaves by (for a local socket: the interface it is bound to). Unset selectors match everything.
struct Rule {
  enum class Action { kLookup, kUnreachable };
  int family = 4;  // 4 or 6
  int priority = 0;
  std::optional<Prefix> to;
  int table = 0;
  Action action = Action::kLookup;
  std::optional<UidRange> uid;
  int ipproto = 0;  // 6 (TCP) or 17 (UDP) with a port range, else 0
  std::optional<PortRange> sport, dport;
  std::string iif, oif;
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
  // Only these user ids and traffic from these interfaces ("lo": this machine's own programs)
  // enter the adapter; empty: all.
  std::vector<UidRange> include_uid;
  std::vector<std::string> include_interface;
  // These keep the main table.
  std::vector<UidRange> exclude_uid;
  std::vector<PortRange> exclude_sport, exclude_dport;
  std::vector<std::string> exclude_interface;
  bool strict = false;
};

// The entries for settings, in installation order.
std::vector<Entry> Plan(const Settings& s);
// With strict routing, for both families (strict routing covers both): "oif <name> lookup main" for each of the
// interfaces (the adapter's own name and "lo" left out); nothing without strict routing.
std::vector<Entry> PlanBound(const Settings& s, const std::vector<std::string>& interfaces);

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
  // The names of the system's interfaces.
  virtual std::vector<std::string> Interfaces() = 0;
  // Removes what an installation at this table and rule priority may have left behind (its owner
  // killed before it could remove it): every policy rule of both families at the priority and the
  // one above it, and every route of the table. The error names the first that stayed.
  virtual Status RemoveStale(int table, int rule_priority) = 0;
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
  // What Interfaces answers.
  virtual void SetInterfaces(std::vector<std::string> names) = 0;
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
  // Hands over what was added: this installation then removes nothing.
  std::vector<Entry> Release() { return std::exchange(added_, {}); }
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
