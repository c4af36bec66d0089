/*
 * Computes the routes and policy rules for an adapter's settings, puts such a list into a System
 * and takes it out again. Plan and PlanBound only build lists and touch no system; Install adds
 * the entries one by one and returns an Installation that owns the ones really added and deletes
 * them when destroyed. Entries are compared as whole values, which is how planning drops
 * duplicates and how the in-memory system finds a match. Order matters: entries go in as planned
 * and come out newest first.
 */
#include "platform/route/route.h"

#include <algorithm>
#include <mutex>

namespace velora::platform::route {

namespace {

template <class T>
std::string SpanText(const Span<T>& r) {
  return std::to_string(r.start) + "-" + std::to_string(r.end);
}

}  // namespace

// Install and Remove put this text into their errors. A rule for user id 1000 at priority 9000
// that looks up the main table reads "rule 9000: ipv4 uidrange 1000-1000 lookup 254".
std::string Entry::String() const {
  if (kind == Kind::kRoute) {
    if (route.type == Route::Type::kUnreachable)
      return "route unreachable " + route.destination.String() + " table " +
             std::to_string(route.table) + " metric " + std::to_string(route.metric);
    std::string s = "route " + route.destination.String() + " dev " + route.device + " table " +
                    std::to_string(route.table);
    if (route.metric) s += " metric " + std::to_string(route.metric);
    return s;
  }
  std::string s = "rule " + std::to_string(rule.priority) + ": ";
  // The family is spelled out only when there is no destination, since a prefix already shows it.
  s += rule.to ? "to " + rule.to->String() : std::string(rule.family == 4 ? "ipv4" : "ipv6");
  if (rule.uid) s += " uidrange " + SpanText(*rule.uid);
  if (rule.ipproto) s += rule.ipproto == 6 ? " ipproto tcp" : rule.ipproto == 17 ? " ipproto udp"
                                           : " ipproto " + std::to_string(rule.ipproto);
  if (rule.sport) s += " sport " + SpanText(*rule.sport);
  if (rule.dport) s += " dport " + SpanText(*rule.dport);
  if (!rule.iif.empty()) s += " iif " + rule.iif;
  if (!rule.oif.empty()) s += " oif " + rule.oif;
  if (rule.action == Rule::Action::kUnreachable) return s + " unreachable";
  return s + " lookup " + std::to_string(rule.table);
}

std::vector<Entry> Plan(const Settings& s) {
  std::vector<Entry> out;
  auto push = [&](Entry e) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  };
  struct Family {
    int number;
    bool on;
    const std::vector<Prefix>& routes;
    const std::vector<Prefix>& excludes;
    const char* all;
  };
  const Family families[] = {{4, s.inet4, s.route4, s.exclude4, "0.0.0.0/0"},
                             {6, s.inet6, s.route6, s.exclude6, "::/0"}};
  auto route = [](Route r) { return Entry{.kind = Entry::Kind::kRoute, .route = std::move(r)}; };
  auto rule = [](Rule r) { return Entry{.kind = Entry::Kind::kRule, .rule = std::move(r)}; };
  for (const auto& f : families) {
    if (!f.on) continue;
    std::vector<Prefix> dst;
    for (const auto& p : f.routes)
      if (p.IsValid() && p.addr().Is4() == (f.number == 4)) dst.push_back(p.Masked());
    // Also reached when prefixes were given but none of them is valid and of this family.
    if (dst.empty()) dst.push_back(orvane::netip::MustParsePrefix(f.all));
    for (const auto& p : dst) push(route({p, s.device, s.table}));
    // These differ from the routes above in device, type and metric, so push keeps both. The
    // adapter's route has metric 0 and wins while it exists.
    if (s.strict)
      for (const auto& p : dst)
        push(route({p, "", s.table, Route::Type::kUnreachable, kFallbackMetric}));
  }
  // A family without an address enters the adapter's rules only to be refused (strict).
  for (const auto& f : families) {
    // With strict set and only IPv4 on, IPv6 got no routes in the loop above but still gets its
    // exclusions here, followed by rules that refuse the rest.
    if (!f.on && !s.strict) continue;
    const int p = s.rule_priority;
    // Callers fill in only the selector; family, priority and table are the same for every
    // exclusion of the family.
    auto to_main = [&](Rule r) {
      r.family = f.number;
      r.priority = p;
      r.table = kMainTable;
      push(rule(std::move(r)));
    };
    for (const auto& x : f.excludes) {
      if (!x.IsValid() || x.addr().Is4() != (f.number == 4)) continue;
      to_main({.to = x.Masked()});
    }
    for (const auto& u : s.exclude_uid) to_main({.uid = u});
    // A port range needs a protocol beside it, so each one becomes two rules, one for TCP and one
    // for UDP.
    for (int proto : {6, 17}) {
      for (const auto& r : s.exclude_sport) to_main({.ipproto = proto, .sport = r});
      for (const auto& r : s.exclude_dport) to_main({.ipproto = proto, .dport = r});
    }
    // The selectors of one rule must all match, so a single rule with both iif and oif would catch
    // only traffic that enters and leaves by the same interface.
    for (const auto& i : s.exclude_interface) {
      to_main({.iif = i});
      to_main({.oif = i});
    }
    std::vector<std::string> iifs = s.include_interface;
    // The empty name, like the empty uid below, stands for "no selector" and keeps the nested
    // loops running once. Two interfaces and three uid ranges give six rules; with neither given
    // there is one rule for the whole family.
    if (iifs.empty()) iifs.emplace_back();
    std::vector<std::optional<UidRange>> uids(s.include_uid.begin(), s.include_uid.end());
    if (uids.empty()) uids.emplace_back();
    for (const auto& i : iifs) {
      for (const auto& u : uids) {
        // Lower priorities are consulted first, so with the default 9000 the exclusions are tried
        // before these rules at 9001.
        Rule r{.family = f.number, .priority = p + 1, .table = s.table, .uid = u, .iif = i};
        if (!f.on) {
          // A refusal looks up no table, so the adapter's table is cleared from the rule.
          r.table = 0;
          r.action = Rule::Action::kUnreachable;
        }
        push(rule(std::move(r)));
      }
    }
  }
  return out;
}

std::vector<Entry> PlanBound(const Settings& s, const std::vector<std::string>& interfaces) {
  std::vector<Entry> out;
  if (!s.strict) return out;
  for (int family : {4, 6}) {
    for (const auto& name : interfaces) {
      if (name.empty() || name == s.device || name == "lo") continue;
      // Sharing the exclusions' priority puts this ahead of the refusals one above it. A name
      // listed twice still gives one rule per family.
      Entry e{.kind = Entry::Kind::kRule,
              .rule = {.family = family, .priority = s.rule_priority, .table = kMainTable, .oif = name}};
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    }
  }
  return out;
}

Status Installation::Remove() {
  std::string first;
  while (!added_.empty()) {
    Entry e = std::move(added_.back());
    // The entry leaves the list before its deletion is tried, so one that fails is not tried again
    // by a later call or the destructor.
    added_.pop_back();
    std::string why;
    auto r = system_->Delete(e, &why);
    // A missing entry is no error. After a failure the loop goes on, so one stubborn entry does
    // not keep the others in place.
    if (r == System::Outcome::kFailed && first.empty()) first = "remove " + e.String() + ": " + why;
  }
  if (!first.empty()) return orvane::Fail(first);
  return orvane::Ok();
}

Result<std::unique_ptr<Installation>> Install(const SystemPtr& system,
                                              const std::vector<Entry>& entries) {
  auto inst = std::make_unique<Installation>(system, std::vector<Entry>{});
  std::vector<Entry> added;
  for (const auto& e : entries) {
    std::string why;
    switch (system->Add(e, &why)) {
      case System::Outcome::kDone: added.push_back(e); break;
      case System::Outcome::kExists: break;  // someone else's: left alone now and at removal
      default: {
        // Takes over what was added so far and deletes it newest first. Its own result is dropped
        // so that the caller sees the failure that caused the undo.
        Installation undo(system, std::move(added));
        (void)undo.Remove();
        return orvane::Fail("add " + e.String() + ": " + why);
      }
    }
  }
  // The caller has to keep the result for as long as the entries should stay, or call Release;
  // destroying it deletes them.
  return std::make_unique<Installation>(system, std::move(added));
}

namespace {

class Fake final : public FakeSystem {
 public:
  Outcome Add(const Entry& e, std::string* error) override {
    std::lock_guard lk(mu_);
    // Checked before the duplicate test, so an entry given to FailOn fails even when it is already
    // held.
    if (std::find(fail_.begin(), fail_.end(), e) != fail_.end()) {
      *error = "operation not permitted";
      return Outcome::kFailed;
    }
    if (std::find(entries_.begin(), entries_.end(), e) != entries_.end()) {
      *error = "file exists";
      return Outcome::kExists;
    }
    entries_.push_back(e);
    return Outcome::kDone;
  }
  Outcome Delete(const Entry& e, std::string* error) override {
    std::lock_guard lk(mu_);
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it == entries_.end()) {
      *error = "no such entry";
      return Outcome::kMissing;
    }
    entries_.erase(it);
    return Outcome::kDone;
  }
  std::vector<Entry> Entries() const override {
    std::lock_guard lk(mu_);
    return entries_;
  }
  std::string DefaultInterface(int family, const std::string& skip) override {
    std::lock_guard lk(mu_);
    const auto& n = family == 4 ? default4_ : default6_;
    // One device is kept per family, so skipping it leaves none: with "tun0" set and skipped the
    // answer is empty.
    return n == skip ? std::string() : n;
  }
  void SetDefaultInterface(int family, std::string name) override {
    std::lock_guard lk(mu_);
    (family == 4 ? default4_ : default6_) = std::move(name);
  }
  std::vector<std::string> Interfaces() override {
    std::lock_guard lk(mu_);
    return interfaces_;
  }
  void SetInterfaces(std::vector<std::string> names) override {
    std::lock_guard lk(mu_);
    interfaces_ = std::move(names);
  }
  Status RemoveStale(int table, int rule_priority) override {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) {
      if (e.kind == Entry::Kind::kRoute) return e.route.table == table;
      // Matches the two priorities Plan uses, 9000 and 9001 by default, in both families. Routes
      // go by table alone, whoever added them.
      return e.rule.priority == rule_priority || e.rule.priority == rule_priority + 1;
    });
    return orvane::Ok();
  }
  void FailOn(const Entry& e) override {
    std::lock_guard lk(mu_);
    fail_.push_back(e);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_, fail_;
  std::string default4_, default6_;
  std::vector<std::string> interfaces_;
};

}  // namespace

std::shared_ptr<FakeSystem> NewFake() { return std::make_shared<Fake>(); }

}  // namespace velora::platform::route
