// The four kinds of proxy group: select (the user's choice), fallback (the first live member),
// url-test (the fastest live member, kept within a tolerance) and load-balance (spread by
// destination, in turn, or by source and destination with memory).
#pragma once

#include "adapter/outboundgroup/groupbase.h"
#include "common/lru/lru.h"
#include "common/singledo/singledo.h"

namespace orvane::adapter::outboundgroup {

// The decoded options every group has (the parser fills it).
struct GroupCommonOption {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  int64_t interval = 0;
  int64_t test_timeout = 0;
  int64_t max_failed_times = 0;
  std::string empty_fallback;
  bool lazy = true;
  bool disable_udp = false;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string expected_status;
  bool include_all = false;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  bool hidden = false;
  std::string icon;

  static const structure::Fields& StructureFields();
};

GroupBaseOption BaseOptionOf(const GroupCommonOption& o, constant::AdapterType type,
                             ProxyPtr empty_fallback, std::vector<ProxyProviderPtr> providers);

class Selector final : public GroupBase, public SelectAble {
 public:
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return SelectedProxy(touch); }
  std::string Now() override { return SelectedProxy(false)->Name(); }
  Result<std::string> MarshalJSON() const override;
  void ForceSet(const std::string& name) override;
  Task<Status> Set(std::string name) override;

  ProxyPtr SelectedProxy(bool touch);

 private:
  friend Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption&, std::string,
                                                       ProxyPtr, std::vector<ProxyProviderPtr>,
                                                       const GroupEnv&);
  using GroupBase::GroupBase;
  bool disable_udp_ = false;
  std::string test_url_;
  mutable std::mutex mu_;  // selected_ and the last answer
  std::string selected_;
  MemberList hit_list_;
  std::string hit_selected_;
  ProxyPtr hit_;
};
Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& opt,
                                              std::string default_selected, ProxyPtr empty_fallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupEnv& env);

class Fallback final : public GroupBase, public SelectAble {
 public:
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return FindAliveProxy(touch);
  }
  std::string Now() override { return FindAliveProxy(false)->Name(); }
  Result<std::string> MarshalJSON() const override;
  void ForceSet(const std::string& name) override;
  Task<Status> Set(std::string name) override;
  std::string Fixed() const;

  ProxyPtr FindAliveProxy(bool touch);

 private:
  friend Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption&, ProxyPtr,
                                                       std::vector<ProxyProviderPtr>,
                                                       const GroupEnv&);
  using GroupBase::GroupBase;
  bool disable_udp_ = false;
  std::string test_url_;
  std::string expected_status_;
  mutable std::mutex mu_;
  std::string selected_;
};
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& opt, ProxyPtr empty_fallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupEnv& env);

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return Fast(touch); }
  std::string Now() override { return Fast(false)->Name(); }
  Result<std::string> MarshalJSON() const override;
  void ForceSet(const std::string& name) override;
  Task<Status> Set(std::string name) override;
  Task<Result<DelayMap>> URLTest(const context::Context& ctx, std::string url,
                                 constant::StatusRanges expected) override;
  std::string Fixed() const;

  ProxyPtr Fast(bool touch);
  Task<void> HealthCheck();

 private:
  friend Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption&, uint16_t,
                                                          ProxyPtr, std::vector<ProxyProviderPtr>,
                                                          const GroupEnv&);
  URLTestGroup(const GroupBaseOption& opt, const GroupEnv& env)
      : GroupBase(opt, env), fast_single_(std::chrono::seconds(10), env.clock) {}
  ProxyPtr Compute(bool touch);
  CheckFn OwnCheck();

  std::string test_url_;
  std::string expected_status_;
  uint16_t tolerance_ = 0;
  bool disable_udp_ = false;
  mutable std::mutex mu_;  // selected_, fast_node_
  std::string selected_;
  ProxyPtr fast_node_;
  singledo::Single<ProxyPtr> fast_single_;
};
Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& opt, uint16_t tolerance,
                                                 ProxyPtr empty_fallback,
                                                 std::vector<ProxyProviderPtr> providers,
                                                 const GroupEnv& env);

// The published jump consistent hash.
int32_t JumpHash(uint64_t key, int32_t buckets);
// The destination key: an IP literal host as written, else the host's registrable domain, else
// the destination IP's text, else "".
std::string GetKey(const constant::Metadata* m);
// The source IP's text (a fixed text when unset) followed by the destination key.
std::string GetKeyWithSrcAndDst(const constant::Metadata* m);

class LoadBalance final : public GroupBase {
 public:
  using StrategyFn =
      std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::Metadata&, bool)>;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override;
  std::string Now() override { return ""; }
  Result<std::string> MarshalJSON() const override;

 private:
  friend Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption&,
                                                             const std::string&, ProxyPtr,
                                                             std::vector<ProxyProviderPtr>,
                                                             const GroupEnv&);
  using GroupBase::GroupBase;
  bool disable_udp_ = false;
  std::string test_url_;
  std::string expected_status_;
  StrategyFn strategy_fn_;
};
// "unsupported strategy: <text>" for a strategy that is none of the three (exact case).
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt,
                                                    const std::string& strategy,
                                                    ProxyPtr empty_fallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const GroupEnv& env);
// "unsupported strategy"
const Error& ErrUnsupportedStrategy();

// The MapHash of a load-balance key under the engine's seed.
uint64_t LoadBalanceHash(uint64_t seed, std::string_view key);

}  // namespace orvane::adapter::outboundgroup
