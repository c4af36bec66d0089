// Proxy methods: the proxy table, group selections and delay tests.
#include "core/host/host.h"

namespace velora::core {

namespace {

using S = orvane::Status;

struct ChangeParams {
  std::string group, proxy;
};

S DecodeChange(const json::value& v, ChangeParams& out) {
  ArgReader a(v);
  S s = a.Object();
  if (s) s = a.Read("group-name", out.group);
  if (s) s = a.Read("proxy-name", out.proxy);
  return s;
}

struct DelayParams {
  std::string proxy, url;
  int64_t timeout = 0;
};

S DecodeDelay(const json::value& v, DelayParams& out) {
  ArgReader a(v);
  S s = a.Object();
  if (s) s = a.Read("proxy-name", out.proxy);
  if (s) s = a.Read("test-url", out.url);
  if (s) s = a.Read("timeout", out.timeout);
  return s;
}

// Logs a delay test of a proxy the configuration does not have, at most once a second.
void ReportMissingDelayTestProxy(HostState& st, const std::string& name) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    st.clock->Now().time_since_epoch())
                    .count();
  int64_t last = st.missing_report_ns.load();
  if (last != 0 && now - last < 1'000'000'000) return;
  if (st.missing_report_ns.compare_exchange_strong(last, now))
    st.session.LogError("delay test: %q is not part of the applied config", name);
}

Task<void> TestDelay(HostState& st, const DelayParams& p, const Response& r) {
  std::string url = p.url;
  if (url.empty()) url = st.TestUrl();
  if (url.empty()) url = kDefaultTestURL;
  json::object delay;
  delay["url"] = url;
  delay["name"] = p.proxy;
  delay["value"] = -1;
  // A proxy the configuration does not have is answered at once, without waiting for a slot.
  if (!co_await st.engine.HasProxy(p.proxy)) {
    ReportMissingDelayTestProxy(st, p.proxy);
    r.Success(std::move(delay));
    co_return;
  }
  auto limit = std::chrono::milliseconds(p.timeout > 0 ? p.timeout : 5000);
  // At most 50 tests at once; a test that finds no free slot within its time-out answers null.
  if (!co_await st.delay_slots.Acquire(st.clock->Now() + limit)) {
    r.Success(nullptr);
    co_return;
  }
  struct Slot {
    SlotGate& gate;
    ~Slot() { gate.Release(); }
  } slot{st.delay_slots};
  auto ms = co_await st.engine.TestDelay(p.proxy, url, limit);
  if (!ms) {
    if (orvane::Is(ms.error(), ErrProxyNotFound())) ReportMissingDelayTestProxy(st, p.proxy);
  } else if (*ms > 0) {
    delay["value"] = *ms;
  }
  r.Success(std::move(delay));
}

}  // namespace

void RegisterProxyMethods(HostState& st, MethodTable& t) {
  t["getProxies"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerValue(r, co_await st.engine.Proxies());
  }};
  t["changeProxy"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
                        auto p = DecodeArguments<ChangeParams>(c, r, DecodeChange);
                        if (!p) co_return;
                        auto selection = co_await Hold(st.selection_mu);
                        r.Success(TextOf(co_await st.engine.ChangeProxy(p->group, p->proxy)));
                      },
                      true};
  t["asyncTestDelay"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
                           auto p = DecodeArguments<DelayParams>(c, r, DecodeDelay);
                           if (!p) co_return;
                           co_await TestDelay(st, *p, r);
                         },
                         true};
}

}  // namespace velora::core
