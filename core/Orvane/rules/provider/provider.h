// Rule-set providers: one named rule set each, from a file (read again when it changes), an HTTP
// address (downloaded into a file, refreshed every interval) or the configuration itself (inline).
// A provider owns its strategy; a load builds a new one and replaces the old one in one atomic
// step, so a match running meanwhile uses the old or the new set entirely, never a mixture.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "constant/path/path.h"
#include "constant/provider/provider.h"
#include "rules/provider/fetcher.h"
#include "rules/provider/format.h"
#include "rules/provider/rule_set.h"
#include "rules/provider/strategy.h"

namespace orvane::rules::provider {

using constant::provider::RuleProvider;
using constant::provider::RuleProviderPtr;
using constant::provider::Task;

// What a provider takes from the engine: the fetcher's clocks and executor, the HTTP client (the
// root's, through ClientHttpGet), and the callback that tells the tunnel a rule set changed.
struct ProviderDeps {
  FetcherDeps fetcher;
  HttpGet http_get;
  // Where HTTP downloads keep their entity tags (none, or null: in the vehicle for its life),
  // read when the provider is built; and the engine-wide etag-support switch.
  std::function<std::shared_ptr<component::profile::cachefile::CacheFile>()> cache;
  std::function<bool()> etag_support = [] { return true; };
  // The reader of an entry of the rule-set bundle (`path-in-bundle`); none without it.
  std::function<BundleReader(const std::string& path_in_bundle)> make_bundle;
  std::function<void(const RuleProviderPtr&)> on_rule_update;
};

// The strategy of one load of a provider's content. A content whose every entry is refused fails
// with "no usable entry in the content, N entries refused" (the rule set in force stays);
// otherwise the refusals are logged, the first few one by one and the rest as one count.
Result<RuleStrategyPtr> ParseRuleContent(const std::string& name, RuleBehavior behavior,
                                         RuleFormat format, const common::ParseRuleFunc& parse,
                                         std::span<const uint8_t> bytes);

// A shared pointer replaced whole while other threads read it: the lock covers only the pointer
// copy, so a reader holds the old or the new value for as long as it keeps its copy.
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<const T> Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::shared_ptr<const T> v) {
    std::lock_guard lk(mu_);
    v_.swap(v);
  }  // the old value is released here, outside the lock

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

// The part file, HTTP and inline providers share: the current strategy and how it is matched.
class BaseProvider : public RuleProvider, public RuleSetMatcher {
 public:
  BaseProvider(std::string name, RuleBehavior behavior)
      : name_(std::move(name)), behavior_(behavior) {}
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kRule;
  }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  constant::RuleMatch Match(const constant::Metadata& m,
                            const constant::RuleMatchHelper& h) const override {
    return MatchSet(m, h, false, false);
  }
  std::shared_ptr<const void> Strategy() const override { return strategy_.Load(); }
  // RuleSetMatcher
  constant::RuleMatch MatchSet(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                               bool is_src, bool no_resolve) const override;
  // Installs a finished strategy.
  void Install(RuleStrategyPtr s) { strategy_.Store(std::move(s)); }
  std::shared_ptr<const RuleStrategy> CurrentStrategy() const { return strategy_.Load(); }

 protected:
  std::string name_;
  RuleBehavior behavior_;
  SharedSlot<RuleStrategy> strategy_;
};

class RuleSetProvider final : public BaseProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  static std::shared_ptr<RuleSetProvider> New(std::string name, RuleBehavior behavior,
                                              RuleFormat format, std::chrono::seconds interval,
                                              VehiclePtr vehicle, BundleReader bundle,
                                              common::ParseRuleFunc parse,
                                              const std::vector<std::string>& payload,
                                              ProviderDeps deps);
  ~RuleSetProvider() override;

  Task<Status> Initial() override { return fetcher_->Initial(); }
  Task<Status> Update() override { return fetcher_->Update(); }
  constant::provider::VehicleType VehicleType() const override { return vehicle_->Type(); }
  // The strategy that the content produced, and whether the content was the one in force.
  Task<Result<bool>> SideUpdate(std::vector<uint8_t> content) {
    return fetcher_->SideUpdate(std::move(content));
  }
  std::chrono::system_clock::time_point UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  RuleFormat Format() const { return format_; }
  void Close() { fetcher_->Close(); }
  std::string MarshalJSON() const;

 private:
  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, VehiclePtr vehicle)
      : BaseProvider(std::move(name), behavior), format_(format), vehicle_(std::move(vehicle)) {}
  RuleFormat format_;
  VehiclePtr vehicle_;
  std::shared_ptr<Fetcher<RuleStrategyPtr>> fetcher_;
};

class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 common::ParseRuleFunc parse, WallClock wall);
  Task<Status> Initial() override { co_return Ok(); }
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }
  std::string MarshalJSON() const;

 private:
  std::vector<std::string> payload_;
  WallClock wall_;
  std::atomic<int64_t> updated_at_ns_{0};
};

// Builds the provider of one `rule-providers` entry: options decoded with the provider tag,
// behaviour and format checked, paths resolved and checked against the home directory and the
// safe paths of paths.
// The bundle archive in the home directory of paths as a BundleReader maker (entries up to the
// VBX size limit).
std::function<BundleReader(const std::string&)> BundleFileReader(constant::path::RecordPtr paths);

Result<RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                          const boost::json::value& options,
                                          common::ParseRuleFunc parse,
                                          const constant::path::Record& paths, ProviderDeps deps);

// A RULE-SET lookup over the provider map that `current` returns at each match (the tunnel's map,
// replaced together with the rules that name its providers).
using RuleProviderMap = std::map<std::string, RuleProviderPtr>;
RuleSetLookup CurrentMapLookup(std::function<std::shared_ptr<const RuleProviderMap>()> current);

// The providers in force, swapped whole on reload. Its Lookup is what the RULE-SET rules read
// (installed with RuleSetProviders::SetRuleSetLookup): one pointer copy per match.
class RuleProviderRegistry {
 public:
  using Map = std::map<std::string, RuleProviderPtr>;
  void Replace(Map providers);
  Map Providers() const { return snapshot_->Load()->providers; }
  RuleSetLookup Lookup() const;

 private:
  struct Snapshot {
    Map providers;
    std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>> matchers;
  };
  using Cell = SharedSlot<Snapshot>;
  std::shared_ptr<Cell> snapshot_ = [] {
    auto c = std::make_shared<Cell>();
    c->Store(std::make_shared<const Snapshot>());
    return c;
  }();
};

}  // namespace orvane::rules::provider
