#include "adapter/outboundgroup/kinds.h"

#include <boost/asio/this_coro.hpp>

#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "constant/adapter_type.h"

namespace orvane::adapter::outboundgroup {

namespace asio = boost::asio;
using constant::AdapterType;

const structure::Fields& GroupCommonOption::StructureFields() {
  using O = GroupCommonOption;
  static const structure::Fields f = {
      structure::Field<&O::name>("Name", R"(group:"name")"),
      structure::Field<&O::type>("Type", R"(group:"type")"),
      structure::Field<&O::proxies>("Proxies", R"(group:"proxies,omitempty")"),
      structure::Field<&O::use>("Use", R"(group:"use,omitempty")"),
      structure::Field<&O::url>("URL", R"(group:"url,omitempty")"),
      structure::Field<&O::interval>("Interval", R"(group:"interval,omitempty")"),
      structure::Field<&O::test_timeout>("TestTimeout", R"(group:"timeout,omitempty")"),
      structure::Field<&O::max_failed_times>("MaxFailedTimes",
                                             R"(group:"max-failed-times,omitempty")"),
      structure::Field<&O::empty_fallback>("EmptyFallback", R"(group:"empty-fallback,omitempty")"),
      structure::Field<&O::lazy>("Lazy", R"(group:"lazy,omitempty")"),
      structure::Field<&O::disable_udp>("DisableUDP", R"(group:"disable-udp,omitempty")"),
      structure::Field<&O::filter>("Filter", R"(group:"filter,omitempty")"),
      structure::Field<&O::exclude_filter>("ExcludeFilter", R"(group:"exclude-filter,omitempty")"),
      structure::Field<&O::exclude_type>("ExcludeType", R"(group:"exclude-type,omitempty")"),
      structure::Field<&O::expected_status>("ExpectedStatus",
                                            R"(group:"expected-status,omitempty")"),
      structure::Field<&O::include_all>("IncludeAll", R"(group:"include-all,omitempty")"),
      structure::Field<&O::include_all_proxies>("IncludeAllProxies",
                                                R"(group:"include-all-proxies,omitempty")"),
      structure::Field<&O::include_all_providers>("IncludeAllProviders",
                                                  R"(group:"include-all-providers,omitempty")"),
      structure::Field<&O::hidden>("Hidden", R"(group:"hidden,omitempty")"),
      structure::Field<&O::icon>("Icon", R"(group:"icon,omitempty")"),
  };
  return f;
}

GroupBaseOption BaseOptionOf(const GroupCommonOption& o, AdapterType type, ProxyPtr empty_fallback,
                             std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption b;
  b.name = o.name;
  b.type = type;
  b.hidden = o.hidden;
  b.icon = o.icon;
  b.filter = o.filter;
  b.exclude_filter = o.exclude_filter;
  b.exclude_type = o.exclude_type;
  b.test_timeout = o.test_timeout;
  b.max_failed_times = o.max_failed_times;
  b.empty_fallback = std::move(empty_fallback);
  b.providers = std::move(providers);
  return b;
}

namespace {
constant::StatusRanges ParseStatus(const std::string& text) {
  constant::StatusRanges out;
  auto r = utils::NewUnsignedRanges<uint16_t>(text);
  if (!r) return out;
  for (const auto& x : r->ranges()) out.emplace_back(x.Start(), x.End());
  return out;
}
}  // namespace

// ---- select ----

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& opt,
                                              std::string default_selected, ProxyPtr empty_fallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupEnv& env) {
  auto base =
      BaseOptionOf(opt, AdapterType::kSelector, std::move(empty_fallback), std::move(providers));
  std::shared_ptr<Selector> g(new Selector(base, env));
  if (auto st = GroupBase::Init(*g, base); !st) return Fail(st.error());
  g->selected_ = std::move(default_selected);
  g->test_url_ = opt.url;
  g->disable_udp_ = opt.disable_udp;
  return g;
}

ProxyPtr Selector::SelectedProxy(bool touch) {
  auto list = GetProxies(touch);
  std::string selected;
  {
    std::lock_guard lk(mu_);
    // The same list and the same choice as last time: the same member, without a scan.
    if (hit_list_ == list && hit_selected_ == selected_) return hit_;
    selected = selected_;
  }
  ProxyPtr found = list->front();
  for (const auto& p : *list) {
    if (p->Name() == selected) {
      found = p;
      break;
    }
  }
  std::lock_guard lk(mu_);
  hit_list_ = list;
  hit_selected_ = selected;
  hit_ = found;
  return found;
}

void Selector::ForceSet(const std::string& name) {
  std::lock_guard lk(mu_);
  selected_ = name;
}

Task<Status> Selector::Set(std::string name) {
  auto list = GetProxies(false);
  for (const auto& p : *list) {
    if (p->Name() == name) {
      std::lock_guard lk(mu_);
      selected_ = name;
      co_return Ok();
    }
  }
  co_return Fail(ErrProxyNotExist());
}

Task<Result<constant::ConnPtr>> Selector::DialContext(const context::Context& ctx,
                                                      const constant::Metadata& m) {
  auto p = SelectedProxy(true);
  auto r = co_await p->DialContext(ctx, m);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  auto p = SelectedProxy(true);
  auto r = co_await p->ListenPacketContext(ctx, m);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

bool Selector::SupportUDP() const {
  if (disable_udp_) return false;
  return const_cast<Selector*>(this)->SelectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& m) const {
  return const_cast<Selector*>(this)->SelectedProxy(false)->IsL3Protocol(m);
}

Result<std::string> Selector::MarshalJSON() const {
  auto* self = const_cast<Selector*>(this);
  jsonw::Writer w;
  w.BeginObject();
  w.Key("type").String("Selector");
  w.Key("now").String(self->Now());
  self->WriteCommonJSON(w, test_url_);
  std::string def = GEnv().default_test_url ? GEnv().default_test_url() : std::string();
  w.Key("testUrl").String(test_url_ == def ? std::string() : test_url_);
  w.EndObject();
  return w.Take();
}

// ---- fallback ----

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& opt, ProxyPtr empty_fallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupEnv& env) {
  auto base =
      BaseOptionOf(opt, AdapterType::kFallback, std::move(empty_fallback), std::move(providers));
  std::shared_ptr<Fallback> g(new Fallback(base, env));
  if (auto st = GroupBase::Init(*g, base); !st) return Fail(st.error());
  g->disable_udp_ = opt.disable_udp;
  g->test_url_ = opt.url;
  g->expected_status_ = opt.expected_status;
  return g;
}

ProxyPtr Fallback::FindAliveProxy(bool touch) {
  auto list = GetProxies(touch);
  const auto& members = *list;
  std::string selected = Fixed();
  if (!selected.empty()) {
    for (const auto& p : members) {
      if (p->Name() != selected) continue;
      if (p->AliveForTestUrl(test_url_)) return p;
      std::lock_guard lk(mu_);
      if (selected_ == selected) selected_.clear();
      break;
    }
  }
  for (const auto& p : members) {
    if (p->AliveForTestUrl(test_url_)) return p;
  }
  return members.front();
}

std::string Fallback::Fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

void Fallback::ForceSet(const std::string& name) {
  std::lock_guard lk(mu_);
  selected_ = name;
}

Task<Status> Fallback::Set(std::string name) {
  ProxyPtr member;
  auto list = GetProxies(false);
  for (const auto& p : *list) {
    if (p->Name() == name) {
      member = p;
      break;
    }
  }
  if (!member) co_return Fail(ErrProxyNotExist());
  {
    std::lock_guard lk(mu_);
    selected_ = name;
  }
  if (!member->AliveForTestUrl(test_url_)) {
    auto [c, cancel] = context::WithTimeout(context::WithClock(context::Background(), GEnv().clock),
                                            std::chrono::seconds(5));
    auto ranges = ParseStatus(expected_status_);
    auto test = member->URLTest(c, test_url_, std::move(ranges));
    auto r = co_await std::move(test);
    (void)r;
    cancel();
  }
  co_return Ok();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(const context::Context& ctx,
                                                      const constant::Metadata& m) {
  auto p = FindAliveProxy(true);
  auto check = BaseCheck();
  auto dial = DialThrough(ctx, m, p, check);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  auto p = FindAliveProxy(true);
  auto r = co_await p->ListenPacketContext(ctx, m);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

bool Fallback::SupportUDP() const {
  if (disable_udp_) return false;
  return const_cast<Fallback*>(this)->FindAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& m) const {
  return const_cast<Fallback*>(this)->FindAliveProxy(false)->IsL3Protocol(m);
}

Result<std::string> Fallback::MarshalJSON() const {
  auto* self = const_cast<Fallback*>(this);
  jsonw::Writer w;
  w.BeginObject();
  w.Key("type").String("Fallback");
  w.Key("now").String(self->Now());
  self->WriteCommonJSON(w, test_url_);
  w.Key("testUrl").String(test_url_);
  w.Key("expectedStatus").String(expected_status_);
  w.Key("fixed").String(Fixed());
  w.EndObject();
  return w.Take();
}

// ---- url-test ----

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& opt, uint16_t tolerance,
                                                 ProxyPtr empty_fallback,
                                                 std::vector<ProxyProviderPtr> providers,
                                                 const GroupEnv& env) {
  if (!empty_fallback) return Fail("empty fallback proxy not exist");
  auto base =
      BaseOptionOf(opt, AdapterType::kURLTest, std::move(empty_fallback), std::move(providers));
  std::shared_ptr<URLTestGroup> g(new URLTestGroup(base, env));
  if (auto st = GroupBase::Init(*g, base); !st) return Fail(st.error());
  g->disable_udp_ = opt.disable_udp;
  g->test_url_ = opt.url;
  g->expected_status_ = opt.expected_status;
  g->tolerance_ = tolerance;
  return g;
}

std::string URLTestGroup::Fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

ProxyPtr URLTestGroup::Compute(bool touch) {
  auto list = GetProxies(touch);
  const auto& members = *list;
  std::string selected = Fixed();
  if (!selected.empty()) {
    for (const auto& p : members) {
      if (p->AliveForTestUrl(test_url_) && p->Name() == selected) {
        std::lock_guard lk(mu_);
        fast_node_ = p;
        return p;
      }
    }
  }
  ProxyPtr best = members.front();
  uint32_t best_delay = best->LastDelayForTestUrl(test_url_);
  for (size_t i = 1; i < members.size(); ++i) {
    const auto& p = members[i];
    if (!p->AliveForTestUrl(test_url_)) continue;
    uint32_t d = p->LastDelayForTestUrl(test_url_);
    if (d < best_delay) {
      best = p;
      best_delay = d;
    }
  }
  std::lock_guard lk(mu_);
  bool present = false;
  if (fast_node_) {
    std::string fast_name = fast_node_->Name();
    for (const auto& p : members) {
      if (p->Name() == fast_name) {
        present = true;
        break;
      }
    }
  }
  if (!fast_node_ || !present || !fast_node_->AliveForTestUrl(test_url_) ||
      uint32_t(fast_node_->LastDelayForTestUrl(test_url_)) > best_delay + uint32_t(tolerance_)) {
    fast_node_ = best;
  }
  return fast_node_;
}

ProxyPtr URLTestGroup::Fast(bool touch) {
  auto out = fast_single_.Do([this, touch]() -> Result<ProxyPtr> { return Compute(touch); });
  if (out.shared && touch) Touch();
  return out.val;
}

void URLTestGroup::ForceSet(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    selected_ = name;
  }
  fast_single_.Reset();
}

Task<Status> URLTestGroup::Set(std::string name) {
  auto list = GetProxies(false);
  for (const auto& p : *list) {
    if (p->Name() == name) {
      {
        std::lock_guard lk(mu_);
        selected_ = name;
      }
      fast_single_.Reset();
      co_return Ok();
    }
  }
  co_return Fail(ErrProxyNotExist());
}

Task<void> URLTestGroup::HealthCheck() {
  fast_single_.Reset();
  co_await HealthCheckProviders();
  fast_single_.Reset();
}

GroupBase::CheckFn URLTestGroup::OwnCheck() {
  std::weak_ptr<URLTestGroup> weak = std::static_pointer_cast<URLTestGroup>(shared_from_this());
  return [weak]() -> Task<void> {
    if (auto g = weak.lock()) co_await g->HealthCheck();
  };
}

Task<Result<constant::ConnPtr>> URLTestGroup::DialContext(const context::Context& ctx,
                                                          const constant::Metadata& m) {
  auto p = Fast(true);
  auto check = OwnCheck();
  auto dial = DialThrough(ctx, m, p, check);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  auto p = Fast(true);
  auto r = co_await p->ListenPacketContext(ctx, m);
  if (!r) {
    auto ex = co_await asio::this_coro::executor;
    OnDialFailed(ex, p->Type(), r.error(), OwnCheck());
    co_return r;
  }
  (*r)->AppendToChains(*this);
  co_return r;
}

bool URLTestGroup::SupportUDP() const {
  if (disable_udp_) return false;
  return const_cast<URLTestGroup*>(this)->Fast(false)->SupportUDP();
}

bool URLTestGroup::IsL3Protocol(const constant::Metadata& m) const {
  return const_cast<URLTestGroup*>(this)->Fast(false)->IsL3Protocol(m);
}

Task<Result<DelayMap>> URLTestGroup::URLTest(const context::Context& ctx, std::string,
                                             constant::StatusRanges expected) {
  auto test = GroupBase::URLTest(ctx, test_url_, std::move(expected));
  co_return co_await std::move(test);
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  auto* self = const_cast<URLTestGroup*>(this);
  jsonw::Writer w;
  w.BeginObject();
  w.Key("type").String("URLTest");
  w.Key("now").String(self->Now());
  self->WriteCommonJSON(w, test_url_);
  w.Key("testUrl").String(test_url_);
  w.Key("expectedStatus").String(expected_status_);
  w.Key("fixed").String(Fixed());
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::adapter::outboundgroup
