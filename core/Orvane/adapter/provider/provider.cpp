/*
 * Builds the inline and compatible proxy providers and the shared base that keeps their list,
 * version and health check in one State. Replacing the list goes through State::SetProxies, which
 * publishes it under the lock, hands it to the health check and may start a check; readers take
 * the same lock shared and leave with copies. Initial only starts the periodic loop, and it does
 * so on the executor of the coroutine that awaits it. The free functions turn a subscription
 * header, a time and an inline payload into the forms the providers and their JSON need.
 */
#include "adapter/provider/provider.h"

#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "common/jsonw/jsonw.h"
#include "common/runtime/runtime.h"
#include "common/structure/structure.h"
#include "common/yamljson/yamljson.h"
#include "log/log.h"

namespace orvane::adapter::provider {

namespace asio = boost::asio;

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string s;
  for (char c : text) {
    // Spaces go everywhere, not just around separators, and letters are lowered, so " Total = 5"
    // reads as "total=5".
    if (c == ' ') continue;
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  size_t start = 0;
  // The bound is inclusive so that text without a final ';' still yields its last piece; start
  // then becomes size + 1 and ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    std::string_view piece(s.data() + start, end - start);
    start = end + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    int64_t v = 0;
    // The integer reading comes first because a double cannot hold every large byte count exactly.
    // Only text that is no 64-bit integer falls back to a real, cut towards zero: "2.9" gives 2.
    if (auto i = structure::ParseInt(value, 64)) {
      v = *i;
    } else if (auto f = structure::ParseFloat(value, 64); f && std::isfinite(*f)) {
      v = static_cast<int64_t>(std::trunc(*f));
    } else {
      log::Warnln("[Provider] get subscription-userinfo: %s",
                  Errorf("failed to parse value '%s'", std::string(value)).Text());
      continue;
    }
    // A repeated key overwrites the earlier value, and an unknown key is dropped, though its value
    // has already been parsed and may have logged a warning.
    if (key == "upload") info.Upload = v;
    if (key == "download") info.Download = v;
    if (key == "total") info.Total = v;
    if (key == "expire") info.Expire = v;
  }
  return info;
}

std::string TimeJSON(WallTime t) {
  // The zero time reads as the year 1 in the JSON the app and the controller compare.
  if (t == WallTime{}) return "\"0001-01-01T00:00:00Z\"";
  // Borrows the time format of DelayHistory: b lands on the opening quote of the first text member
  // and e on its closing quote, so the result keeps both quotes and can go into JSON as it is.
  std::string j = constant::DelayHistory{t, 0}.MarshalJSON();
  size_t b = j.find(":\"") + 1;
  size_t e = j.find('"', b + 1);
  return j.substr(b, e - b + 1);
}

std::string PayloadDocument(const boost::json::array* payload) {
  boost::json::object doc;
  // A null payload becomes an empty list, which leaves it to the parser to refuse it.
  doc["proxies"] = payload ? *payload : boost::json::array();
  return yamljson::ToYaml(doc);
}

void BaseProvider::State::SetProxies(std::vector<constant::ProxyPtr> list) {
  // The new list is built before the lock is taken, and the local pointer keeps it alive for the
  // health check even if another replacement follows at once.
  auto p = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(list));
  {
    std::unique_lock lk(mu);
    proxies = p;
    ++version;
  }
  // Must come before the check is spawned, or that check could still test the old proxies.
  hc->SetProxies(*p);
  if (hc->IntervalSeconds() != 0 && env.executor) {
    runtime::Spawn(
        env.executor, [hc = hc]() -> Task<void> { co_await hc->Check(); }, "provider check");
  }
}

BaseProvider::BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                           HealthCheckPtr hc, ProviderEnv env)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->hc = std::move(hc);
  state_->env = std::move(env);
  state_->env.clock = clock::Require(std::move(state_->env.clock), "proxy provider");
  // Set directly and not through SetProxies: the first list keeps version 0, starts no check and
  // is not passed to the health check.
  state_->proxies = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
}

// The qualified call says what happens anyway in a destructor, where virtual calls no longer reach
// a derived class.
BaseProvider::~BaseProvider() { BaseProvider::Close(); }

void BaseProvider::Close() {
  if (!closed_.exchange(true)) state_->hc->Close();
}

int64_t BaseProvider::Count() const {
  std::shared_lock lk(state_->mu);
  return static_cast<int64_t>(state_->proxies->size());
}

std::vector<constant::ProxyPtr> BaseProvider::Proxies() const {
  std::shared_lock lk(state_->mu);
  return *state_->proxies;
}

uint32_t BaseProvider::Version() const {
  std::shared_lock lk(state_->mu);
  return state_->version;
}

Task<void> BaseProvider::HealthCheck() {
  // The local copy keeps the health check alive across the suspension, even if the provider goes
  // away meanwhile.
  auto hc = state_->hc;
  co_await hc->Check();
}

void BaseProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                           std::string filter, uint64_t interval) {
  state_->hc->RegisterHealthCheckTask(std::move(url), std::move(expected), std::move(filter),
                                      interval);
}

Task<void> BaseProvider::StartHealthLoop() {
  auto hc = state_->hc;
  if (hc->IntervalSeconds() == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(
      ex, [hc]() -> Task<void> { co_await hc->Process(); }, "health check loop");
}

Result<std::string> BaseProvider::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("name").String(Name());
  w.Key("type").String(constant::provider::String(Type()));
  w.Key("vehicleType").String(constant::provider::String(VehicleType()));
  w.Key("proxies").BeginArray();
  for (const auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    if (!j) return Fail(j.error());
    w.Raw(*j);
  }
  w.EndArray();
  w.Key("testUrl").String(state_->hc->Url());
  w.Key("expectedStatus").String(state_->hc->ExpectedStatus().String());
  w.Key("updatedAt").Raw(TimeJSON(UpdatedAtForApi()));
  std::string extra;
  AddApiFields(extra);
  // The object is still open here, without its closing brace, so that members added by a derived
  // class can follow after a comma.
  std::string out = w.Take();
  if (!extra.empty()) out += "," + extra;
  out += "}";
  return out;
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
    std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc, ProviderEnv env) {
  if (proxies.empty()) return Fail("provider need one proxy at least");
  // Plain new, because std::make_shared cannot reach a constructor that is not public.
  return std::shared_ptr<CompatibleProvider>(
      new CompatibleProvider(std::move(name), std::move(proxies), std::move(hc), std::move(env)));
}

Task<Status> CompatibleProvider::Initial() {
  co_await StartHealthLoop();
  co_return Ok();
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const boost::json::array* payload,
                                                          const ProxiesParser& parser,
                                                          HealthCheckPtr hc, ProviderEnv env) {
  std::string doc = PayloadDocument(payload);
  auto list =
      parser(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  if (!list) return Fail(list.error());
  // The health check gets its copy before the list is moved into the provider; likewise the clock
  // is taken before env is moved.
  hc->SetProxies(*list);
  auto clock = clock::Require(env.clock, "inline provider");
  std::shared_ptr<InlineProvider> p(
      new InlineProvider(std::move(name), std::move(*list), std::move(hc), std::move(env)));
  p->update_at_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->WallNow().time_since_epoch())
          .count();
  return p;
}

Task<Status> InlineProvider::Initial() {
  co_await StartHealthLoop();
  co_return Ok();
}

Task<Status> InlineProvider::Update() {
  const auto& clock = state_->env.clock;
  // The inline list cannot change, so an update only refreshes the reported time; list and version
  // stay as they are.
  update_at_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->WallNow().time_since_epoch())
          .count();
  co_return Ok();
}

}  // namespace orvane::adapter::provider
