#include "platform/route/route.h"

#include <algorithm>
#include <mutex>

namespace velora::platform::route {

std::string Entry::String() const {
  if (kind == Kind::kRoute)
    return "route " + route.destination.String() + " dev " + route.device + " table " +
           std::to_string(route.table);
  std::string s = "rule " + std::to_string(rule.priority) + ": ";
  s += rule.to ? "to " + rule.to->String() : std::string(rule.family == 4 ? "ipv4" : "ipv6");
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
  for (const auto& f : families) {
    if (!f.on) continue;
    std::vector<Prefix> dst;
    for (const auto& p : f.routes)
      if (p.IsValid() && p.addr().Is4() == (f.number == 4)) dst.push_back(p.Masked());
    if (dst.empty()) dst.push_back(orvane::netip::MustParsePrefix(f.all));
    for (const auto& p : dst)
      push({.kind = Entry::Kind::kRoute, .route = {p, s.device, s.table}});
  }
  for (const auto& f : families) {
    if (!f.on) continue;
    for (const auto& p : f.excludes) {
      if (!p.IsValid() || p.addr().Is4() != (f.number == 4)) continue;
      push({.kind = Entry::Kind::kRule, .rule = {f.number, s.rule_priority, p.Masked(), kMainTable}});
    }
    push({.kind = Entry::Kind::kRule, .rule = {f.number, s.rule_priority + 1, std::nullopt, s.table}});
  }
  return out;
}

Status Installation::Remove() {
  std::string first;
  while (!added_.empty()) {
    Entry e = std::move(added_.back());
    added_.pop_back();
    std::string why;
    auto r = system_->Delete(e, &why);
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
        Installation undo(system, std::move(added));
        (void)undo.Remove();
        return orvane::Fail("add " + e.String() + ": " + why);
      }
    }
  }
  return std::make_unique<Installation>(system, std::move(added));
}

namespace {

class Fake final : public FakeSystem {
 public:
  Outcome Add(const Entry& e, std::string* error) override {
    std::lock_guard lk(mu_);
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
    return n == skip ? std::string() : n;
  }
  void SetDefaultInterface(int family, std::string name) override {
    std::lock_guard lk(mu_);
    (family == 4 ? default4_ : default6_) = std::move(name);
  }
  void FailOn(const Entry& e) override {
    std::lock_guard lk(mu_);
    fail_.push_back(e);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_, fail_;
  std::string default4_, default6_;
};

}  // namespace

std::shared_ptr<FakeSystem> NewFake() { return std::make_shared<Fake>(); }

}  // namespace velora::platform::route
