/*
 * Builds a proxy group's member list from its providers and decides from dial results when those
 * providers need a health check. GetProxies filters and caches the list that URLTest and
 * WriteCommonJSON read. DialThrough reports outcomes to OnDialFailed and OnDialSuccess, which
 * share the counter failed_times_; enough failures within the time window run the check passed in,
 * such as the one from BaseCheck. Init has to succeed before the group is used, because the
 * constructor sets neither providers nor filters. The group must be owned by a shared_ptr, since
 * several methods call shared_from_this.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <boost/asio/this_coro.hpp>
#include <set>
#include <stdexcept>

#include "common/callbackconn/callbackconn.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "common/utils/strings.h"
#include "constant/adapter_type.h"
#include "log/log.h"

namespace orvane::adapter::outboundgroup {

namespace asio = boost::asio;
using constant::AdapterType;

const Error& ErrAllProxiesTimeout() {
  static const Error e = Error::New("get delay: all proxies timeout");
  return e;
}
const Error& ErrProxyNotExist() {
  static const Error e = Error::New("proxy not exist");
  return e;
}

namespace {
outbound::BaseOption MakeBaseOption(const GroupBaseOption& opt) {
  outbound::BaseOption b;
  b.name = opt.name;
  b.type = opt.type;
  return b;
}
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so bytes above 0x7f are cast to unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

namespace {

// The group's outbound parts; a group without a clock, then one without them, is refused by name.
const outbound::EnvironmentPtr& RequireParts(const GroupEnv& env) {
  (void)clock::Require(env.clock, "proxy group");
  // Evaluated as an argument of the base constructor, so a missing part throws before any of the
  // group is built.
  if (!env.outbound) throw std::invalid_argument("proxy group: no outbound environment given");
  return env.outbound;
}

}  // namespace

GroupBase::GroupBase(const GroupBaseOption& opt, const GroupEnv& env)
    : ProxyGroup(MakeBaseOption(opt), RequireParts(env)), genv_(env) {
  genv_.clock = clock::Require(std::move(genv_.clock), "proxy group");
}

// Returns at the first pattern that does not compile. The group is then half filled, with
// providers_ not yet assigned, and must not be used.
Status GroupBase::Init(GroupBase& g, const GroupBaseOption& opt) {
  g.hidden_ = opt.hidden;
  g.icon_ = opt.icon;
  if (!opt.filter.empty()) {
    auto r = provider::CompileBackquoteList(opt.filter);
    if (!r) return Fail(r.error());
    g.filter_regs_ = std::move(*r);
  }
  if (!opt.exclude_filter.empty()) {
    auto r = provider::CompileBackquoteList(opt.exclude_filter);
    if (!r) return Fail(r.error());
    g.exclude_filter_regs_ = std::move(*r);
  }
  if (!opt.exclude_type.empty()) g.exclude_type_array_ = provider::SplitAll(opt.exclude_type, '|');
  g.test_timeout_ = opt.test_timeout == 0 ? 5000 : opt.test_timeout;
  g.max_failed_times_ = opt.max_failed_times == 0 ? 5 : opt.max_failed_times;
  g.empty_fallback_ = opt.empty_fallback;
  g.providers_ = opt.providers;
  return Ok();
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

MemberList GroupBase::GetProxies(bool touch) {
  // Versions are read before the lists. If a provider updates in between, the newer list is cached
  // under the older version and the next call rebuilds it; the reverse order could keep a stale
  // list.
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lk(get_proxies_mutex_);
  if (provider_proxies_ && versions == provider_versions_) return provider_proxies_;

  std::vector<ProxyPtr> proxies;
  if (filter_regs_.empty()) {
    for (const auto& pd : providers_) {
      auto list = pd->Proxies();
      proxies.insert(proxies.end(), list.begin(), list.end());
    }
  } else {
    for (const auto& pd : providers_) {
      auto list = pd->Proxies();
      // Members of a compatible provider skip the name filters, though the exclusions further down
      // still apply to them.
      if (pd->VehicleType() == constant::provider::VehicleType::kCompatible) {
        proxies.insert(proxies.end(), list.begin(), list.end());
        continue;
      }
      // Members are ordered by pattern first, then by provider order: with patterns HK and US, the
      // list US1, HK1 becomes HK1, US1. The set keeps a name that matches two patterns from being
      // added twice.
      std::set<std::string> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& p : list) {
          std::string name = p->Name();
          if (re->Match(name) && taken.insert(name).second) proxies.push_back(p);
        }
      }
    }
    // The loop above orders within one provider only. This pass orders across them: HK1, US1 from
    // one and HK2, US2 from another become HK1, HK2, US1, US2. It also drops repeated names,
    // keeping the first.
    if (providers_.size() > 1 && filter_regs_.size() > 1) {
      std::vector<ProxyPtr> reordered;
      std::set<std::string> in;
      for (const auto& re : filter_regs_) {
        for (const auto& p : proxies) {
          std::string name = p->Name();
          if (re->Match(name) && !in.count(name)) {
            in.insert(name);
            reordered.push_back(p);
          }
        }
      }
      // Members that match no pattern, which come from compatible providers, go last instead of
      // being lost.
      for (const auto& p : proxies) {
        std::string name = p->Name();
        if (!in.count(name)) {
          in.insert(name);
          reordered.push_back(p);
        }
      }
      proxies = std::move(reordered);
    }
  }
  if (!exclude_filter_regs_.empty()) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      std::string name = p->Name();
      for (const auto& re : exclude_filter_regs_) {
        if (re->Match(name)) return true;
      }
      return false;
    });
  }
  if (!exclude_type_array_.empty()) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      std::string_view type = constant::String(p->Type());
      for (const auto& t : exclude_type_array_) {
        if (EqualFoldAscii(type, t)) return true;
      }
      return false;
    });
  }
  // The fallback list is returned without being cached, so later calls rebuild until a real member
  // appears.
  if (proxies.empty()) return std::make_shared<const std::vector<ProxyPtr>>(1, empty_fallback_);
  provider_versions_ = std::move(versions);
  provider_proxies_ = std::make_shared<const std::vector<ProxyPtr>>(std::move(proxies));
  return provider_proxies_;
}

Task<Result<DelayMap>> GroupBase::URLTest(const context::Context& ctx, std::string url,
                                          constant::StatusRanges expected) {
  auto list = GetProxies(false);
  const auto& members = *list;
  struct Shared {
    std::mutex mu;
    DelayMap delays;
  };
  // Owned jointly by this coroutine and the tasks, with a mutex because the executor may run tasks
  // on several threads.
  auto shared = std::make_shared<Shared>();
  auto done = std::make_shared<async::Latch>(members.size());
  auto ex = co_await asio::this_coro::executor;
  for (const auto& p : members) {
    runtime::Spawn(
        ex,
        [p, ctx, url, expected, shared, done]() -> Task<void> {
          auto test = p->URLTest(ctx, url, expected);
          auto r = co_await std::move(test);
          if (r) {
            std::lock_guard lk(shared->mu);
            shared->delays[p->Name()] = *r;
          }
          // Reached after a failed test too; a task that skipped it would leave the wait below
          // hanging.
          done->CountDown();
        },
        "group delay test");
  }
  co_await done->Wait();
  DelayMap out;
  {
    std::lock_guard lk(shared->mu);
    out = shared->delays;
  }
  // Partial results are a success: if one of three members answers, the map has one entry. The
  // error is for no answers at all.
  if (out.empty()) co_return Fail(ErrAllProxiesTimeout());
  co_return out;
}

GroupBase::CheckFn GroupBase::BaseCheck() {
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  // Weak, so a stored check does not keep the group alive; once the group is gone the check does
  // nothing.
  std::weak_ptr<GroupBase> weak = self;
  return [weak]() -> Task<void> {
    if (auto g = weak.lock()) co_await g->HealthCheckProviders();
  };
}

void GroupBase::OnDialFailed(const asio::any_io_executor& ex, AdapterType type, const Error& err,
                             CheckFn check) {
  // Relies on the order of the enum: types up to and including kPass do not count as failures.
  if (static_cast<int64_t>(type) <= static_cast<int64_t>(AdapterType::kPass)) return;
  if (Is(err, outbound::ErrNotSupport())) return;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  runtime::Spawn(
      ex,
      [self, err, check = std::move(check)]() -> Task<void> {
        auto counting = self->CountFailure(err, check);
        co_await std::move(counting);
      },
      "group dial failure");
}

Task<void> GroupBase::CountFailure(Error err, CheckFn check) {
  // A refused connection skips the counting and runs the check at once.
  if (err.Text().find("connection refused") != std::string::npos) {
    co_await check();
    co_return;
  }
  // Held across the check below, so other counted failures wait until it ends.
  auto guard = co_await failed_test_mux_.Lock();
  if (!guard) co_return;
  // fetch_add returns the old value, so 0 marks the first failure, which opens the window. With a
  // limit of 5, the fifth failure inside it starts the check.
  int64_t n = failed_times_.fetch_add(1);
  if (n == 0) {
    log::Debugln("ProxyGroup: %s first failed", Name());
    failed_time_ = genv_.clock->Now();
    co_return;
  }
  // The window runs from the first failure. With 5000 ms, a failure 6 seconds later resets the
  // count and is itself not counted; the next one opens a new window.
  if (genv_.clock->Now() - failed_time_ > std::chrono::milliseconds(test_timeout_)) {
    failed_times_ = 0;
    co_return;
  }
  int64_t count = failed_times_.load();
  log::Debugln("ProxyGroup: %s failed count: %d", Name(), count);
  if (count >= max_failed_times_) {
    log::Warnln("because %s failed multiple times, activate health check", Name());
    co_await check();
  }
}

void GroupBase::OnDialSuccess() {
  if (!failed_testing_.load()) failed_times_ = 0;
}

Task<void> GroupBase::HealthCheckProviders() {
  // A caller arriving during a running check returns at once and does not wait for its result.
  if (failed_testing_.load()) co_return;
  failed_testing_ = true;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<async::Latch>(providers_.size());
  for (const auto& p : providers_) {
    runtime::Spawn(
        ex,
        [p, done]() -> Task<void> {
          co_await p->HealthCheck();
          done->CountDown();
        },
        "group health check");
  }
  co_await done->Wait();
  // Cleared after all providers have finished; failures counted in the meantime are dropped by the
  // reset that follows.
  failed_testing_ = false;
  failed_times_ = 0;
}

Task<Result<constant::ConnPtr>> GroupBase::DialThrough(const context::Context& ctx,
                                                       const constant::Metadata& m, ProxyPtr member,
                                                       CheckFn check) {
  auto ex = co_await asio::this_coro::executor;
  auto type = member->Type();
  auto r = co_await member->DialContext(ctx, m);
  if (!r) {
    OnDialFailed(ex, type, r.error(), check);
    co_return r;
  }
  (*r)->AppendToChains(*this);
  // Here a finished dial does not yet prove the member works, so the outcome is reported by the
  // first write. Other connections are returned without calling OnDialSuccess.
  if (net::wrap::NeedHandshake(*r)) {
    std::weak_ptr<GroupBase> weak = std::static_pointer_cast<GroupBase>(shared_from_this());
    co_return callbackconn::NewFirstWriteCallBackConn(*r,
                                                      [weak, ex, type, check](const Error& err) {
                                                        auto g = weak.lock();
                                                        if (!g) return;
                                                        if (err) {
                                                          g->OnDialFailed(ex, type, err, check);
                                                        } else {
                                                          g->OnDialSuccess();
                                                        }
                                                      });
  }
  co_return r;
}

void GroupBase::WriteCommonJSON(jsonw::Writer& w, const std::string& test_url) {
  w.Key("all").BeginArray();
  // Passing false keeps this listing from touching the providers. An empty group lists its
  // fallback as the one member.
  auto list = GetProxies(false);
  for (const auto& p : *list) w.String(p->Name());
  w.EndArray();
  w.Key("hidden").Bool(hidden_);
  w.Key("icon").String(icon_);
  w.Key("emptyFallback").String(empty_fallback_ ? empty_fallback_->Name() : "");
  (void)test_url;
}

}  // namespace orvane::adapter::outboundgroup
