// What every proxy group shares: the member list assembled from its providers (narrowed by name
// patterns and types, cached until a provider's content changes), the empty-fallback member, the
// counting of dial failures that starts a health check of the providers, the delay test of all
// members, and the interfaces through which the engine sees a group.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/provider/regexp.h"
#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/jsonw/jsonw.h"
#include "common/maphash/maphash.h"
#include "constant/adapter_type.h"
#include "constant/provider/provider.h"

namespace orvane::adapter::outboundgroup {

using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
template <class T>
using Task = boost::asio::awaitable<T>;
using DelayMap = std::map<std::string, uint16_t>;
// A member list as the group hands it out: shared, never changed once made.
using MemberList = std::shared_ptr<const std::vector<ProxyPtr>>;

// What groups use of the running engine.
struct GroupEnv {
  // The engine's outbound parts (required: a group is refused without them, after the clock).
  outbound::EnvironmentPtr outbound;
  // The failure window and the choice window of url-test groups run on it.
  clock::ClockPtr clock;  // required
  // The engine's default test address at the moment of asking.
  std::function<std::string()> default_test_url = [] { return std::string(); };
  // The MapHash seed of load-balance keys: one per engine, so that a key keeps its member across
  // reloads of the engine's configuration.
  uint64_t load_balance_seed = maphash::MakeSeed();
};

// Every group.
class ProxyGroup : public outbound::Base {
 public:
  using outbound::Base::Base;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The name of the member in use ("" for load-balance).
  virtual std::string Now() = 0;
  virtual std::vector<ProxyProviderPtr> Providers() const = 0;
  virtual std::vector<ProxyPtr> Proxies() = 0;
  virtual void Touch() = 0;
  virtual Task<Result<DelayMap>> URLTest(const context::Context& ctx, std::string url,
                                         constant::StatusRanges expected) = 0;
};
using ProxyGroupPtr = std::shared_ptr<ProxyGroup>;

// Groups whose choice can be set from outside.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(const std::string& name) = 0;
  // "proxy not exist" when no member has the name. Awaitable: fallback tests a dead member
  // before it returns.
  virtual Task<Status> Set(std::string name) = 0;
};

struct GroupBaseOption {
  std::string name;
  constant::AdapterType type = constant::AdapterType::kSelector;
  bool hidden = false;
  std::string icon;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  int64_t test_timeout = 0;      // ms; 0 means 5000
  int64_t max_failed_times = 0;  // 0 means 5
  ProxyPtr empty_fallback;
  std::vector<ProxyProviderPtr> providers;
};

class GroupBase : public ProxyGroup {
 public:
  // The pattern engine's error for a pattern that does not compile.
  static Status Init(GroupBase& g, const GroupBaseOption& opt);

  // Never empty. The cached list itself is handed out, so a dial copies no member.
  MemberList GetProxies(bool touch);
  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProxyProviderPtr> Providers() const override { return providers_; }
  std::vector<ProxyPtr> Proxies() override { return *GetProxies(false); }
  void Touch() override;
  Task<Result<DelayMap>> URLTest(const context::Context& ctx, std::string url,
                                 constant::StatusRanges expected) override;
  Status Close() override { return Ok(); }
  bool SupportUOT() const override { return false; }

  // Failure accounting (exposed for the kinds and for tests).
  using CheckFn = std::function<Task<void>()>;
  void OnDialFailed(const boost::asio::any_io_executor& ex, constant::AdapterType type,
                    const Error& err, CheckFn check);
  void OnDialSuccess();
  Task<void> HealthCheckProviders();
  int64_t FailedTimes() const { return failed_times_.load(); }

 protected:
  GroupBase(const GroupBaseOption& opt, const GroupEnv& env);
  // The dial wrapper of fallback, url-test and load-balance.
  Task<Result<constant::ConnPtr>> DialThrough(const context::Context& ctx,
                                              const constant::Metadata& m, ProxyPtr member,
                                              CheckFn check);
  CheckFn BaseCheck();
  void WriteCommonJSON(jsonw::Writer& w, const std::string& test_url);
  const GroupEnv& GEnv() const { return genv_; }

 private:
  Task<void> CountFailure(Error err, CheckFn check);

  GroupEnv genv_;
  bool hidden_ = false;
  std::string icon_;
  std::vector<provider::RegexpPtr> filter_regs_;
  std::vector<provider::RegexpPtr> exclude_filter_regs_;
  std::vector<std::string> exclude_type_array_;
  std::vector<ProxyProviderPtr> providers_;
  async::Mutex failed_test_mux_;
  std::atomic<int64_t> failed_times_{0};
  clock::TimePoint failed_time_{};  // under failed_test_mux_
  std::atomic<bool> failed_testing_{false};
  int64_t test_timeout_ = 5000;
  int64_t max_failed_times_ = 5;
  ProxyPtr empty_fallback_;
  std::mutex get_proxies_mutex_;
  std::vector<uint32_t> provider_versions_;
  MemberList provider_proxies_;
};

// "get delay: all proxies timeout"
const Error& ErrAllProxiesTimeout();
// "proxy not exist"
const Error& ErrProxyNotExist();

}  // namespace orvane::adapter::outboundgroup
