/*
 * Measures how long an outbound takes to answer a HEAD request and keeps the health state that
 * follows from it. URLTest runs Measure, which dials, does TLS for https and times the answer,
 * then hands the outcome to Record, which updates the proxy-wide flag and history and those of the
 * tested address. The query methods and MarshalJSON read that state, possibly while tests run on
 * other threads, so it sits in atomics, queues and a concurrent map.
 */
#include "adapter/proxy.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/netip/hostport.h"
#include "component/http/http.h"
#include "log/log.h"

namespace orvane::adapter {

namespace json = boost::json;
namespace http = component::http;
using orvane::clock::ClockPtr;

Result<constant::Metadata> UrlToMetadata(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail(Errorf("parse %q: %s", url, parsed.error().message()));
  std::string port;
  if (parsed->has_port()) {
    port = std::string(parsed->port());
  } else if (parsed->scheme() == "http") {
    port = "80";
  } else if (parsed->scheme() == "https") {
    port = "443";
  } else {
    return Fail(Errorf("%s scheme not Support", url));
  }
  // For an IPv6 literal host() would keep the square brackets; the address form leaves them off,
  // ready to be joined with the port.
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                         ? std::string(parsed->encoded_host_address())
                         : std::string(parsed->host());
  constant::Metadata m;
  if (auto s = m.SetRemoteAddress(netip::JoinHostPort(host, port)); !s) return Fail(s.error());
  return m;
}

namespace {

// Whether ctx ended at its own deadline rather than with its parent.
bool OwnDeadlinePassed(const context::Context& ctx, const context::Context& parent) {
  return ctx.Err() == context::DeadlineExceeded() && !parent.Err();
}

// A measured delay in whole milliseconds, rounded up: a test that got its answer took at least
// 1 ms, never 0 (which the histories read as a failure); the longest is 65535 ms.
uint16_t DelayMillis(clock::Duration elapsed) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(elapsed).count();
  // The clamp comes before the narrowing: 10 µs is rounded up to 1, and 70000 ms becomes 65535,
  // where a bare cast would wrap to 4464.
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xffff));
}

}  // namespace

Proxy::Proxy(constant::ProxyAdapterPtr adapter, ProxyDeps deps)
    : adapter_(std::move(adapter)), deps_(std::move(deps)) {
  deps_.clock = clock::Require(std::move(deps_.clock), "proxy");
  // Measure and Record use settings without a null check. The default object has unified delay off
  // and no hook.
  if (!deps_.settings) deps_.settings = std::make_shared<DelaySettings>();
}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter, ProxyDeps deps) {
  return std::make_shared<Proxy>(std::move(adapter), std::move(deps));
}

ClockPtr Proxy::Clock() const { return deps_.clock; }

constant::WallTime Proxy::WallNow() const { return Clock()->WallNow(); }

// An address not tested yet takes the proxy-wide flag, which is true until a test fails.
bool Proxy::AliveForTestUrl(const std::string& url) const {
  auto [st, ok] = extra_.Load(url);
  return ok ? st->alive.load() : alive_.load();
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const StatePtr& st) {
    out[url] = constant::ProxyState{st->alive.load(), st->history.Copy()};
    return true;
  });
  return out;
}

// 0xffff stands for "no usable delay": address never tested, not alive, or newest record a
// failure. The record is checked besides the flag because Record sets the flag first, so a reader
// in between can see alive next to an older 0.
uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto [st, ok] = extra_.Load(url);
  if (!ok) return 0xffff;
  bool alive = st->alive.load();
  auto last = st->history.Last();
  if (!alive || last.delay == 0) return 0xffff;
  return last.delay;
}

// Fails only when no answer was obtained; an unexpected status is still a result, with satisfied
// false. The delay normally runs from before the dial, so it includes connecting, the handshake
// and the first HEAD.
Task<Result<Proxy::Outcome>> Proxy::Measure(const context::Context& ctx, const std::string& url,
                                            const constant::StatusRanges& expected) {
  bool unified = deps_.settings->UnifiedDelay();
  auto m = UrlToMetadata(url);
  if (!m) co_return Fail(m.error());
  auto clock = Clock();
  auto start = clock->Now();
  // The dial is bounded by the caller's ctx alone; the request timeout below starts once it has
  // returned.
  auto c = co_await adapter_->DialContext(ctx, *m);
  if (!c) co_return Fail(c.error());

  // UrlToMetadata has already parsed this same string, so the result is dereferenced unchecked.
  // The view points into url, which must outlive it.
  boost::urls::url_view u = *boost::urls::parse_uri_reference(url);
  std::string host = u.host_type() == boost::urls::host_type::ipv6
                         ? std::string(u.encoded_host_address())
                         : std::string(u.host());
  http::ConnClient client(*c);
  // Declared after client, so it closes the connection on every later co_return while client still
  // exists.
  struct Closer {
    http::ConnClient& c;
    ~Closer() { (void)c.Close(); }
  } closer{client};
  http::Header header;
  if (!deps_.user_agent.empty()) header["User-Agent"] = {deps_.user_agent};

  // The limits are points on the proxy's clock; a caller's context on another clock (a test's)
  // is rooted on it, still ending with the caller.
  auto base = ctx.Clock() == clock ? ctx : context::WithClock(ctx, clock);
  context::Context request;
  context::CancelFunc end_request;
  std::tie(request, end_request) = context::WithTimeout(base, kTestRequestTimeout);
  struct Ender {
    context::CancelFunc& f;
    ~Ender() { f(); }
  } end{end_request};
  auto timed_out = [&](const Error& e) {
    return OwnDeadlinePassed(request, base)
               ? Errorf("%s %q: %w", "Head", url,
                        Error::New("context deadline exceeded (Client.Timeout exceeded "
                                   "while awaiting headers)"))
               : Errorf("%s %q: %w", "Head", url, e);
  };
  // A lambda coroutine reads its captures through the closure, so head has to stay a named local
  // until its awaited runs end.
  auto head = [&]() -> Task<Result<int>> {
    auto r = co_await client.Request(url, "HEAD", header);
    if (!r) co_return Fail(r.error());
    co_return r->status_code;
  };
  if (u.scheme() == "https") {
    component::ca::Option o;
    o.trust = deps_.trust;
    o.TLSConfig = std::make_shared<component::ca::ClientConfig>();
    o.TLSConfig->clock = clock;
    auto tls = component::ca::GetTLSConfig(o);
    if (!tls) co_return Fail(tls.error());
    // The handshake context is a child of request, so whichever limit comes first ends it; the
    // error below tells the two apart.
    auto [hs, end_hs] = context::WithTimeout(request, kTestHandshakeTimeout);
    auto s = co_await context::Run<void>(hs, client.StartTLS(*tls, host));
    end_hs();
    if (!s)
      co_return Fail(OwnDeadlinePassed(hs, request)
                         ? Errorf("%s %q: %w", "Head", url,
                                  Error::New("net/http: TLS handshake timeout"))
                         : timed_out(s.error()));
  }
  auto status = co_await context::Run<int>(request, head());
  if (!status) co_return Fail(timed_out(status.error()));

  // Unified delay times a second HEAD on the open connection, leaving dial and handshake out. If
  // that one fails, the first status and the original start stand, and the test still succeeds.
  if (unified) {
    auto second_start = clock->Now();
    auto again = co_await context::Run<int>(request, head());
    if (again) {
      status = again;
      start = second_start;
    } else if (url.size() >= 7 && url.compare(0, 7, "http://") == 0) {
      log::Errorln("%s failed to get the second response from %s: %v", Name(), url,
                   timed_out(again.error()));
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure "
          "better reliability. Due to some proxy providers hijacking test addresses and not being "
          "compatible with repeated HEAD requests, using HTTP may result in failed tests.");
    }
  }

  Outcome out;
  // No ranges means any status will do. Bounds are inclusive: with 200-299 a 204 satisfies and a
  // 302 doesn't.
  out.satisfied = expected.empty();
  for (const auto& [lo, hi] : expected) {
    if (*status >= lo && *status <= hi) {
      out.satisfied = true;
      break;
    }
  }
  out.delay = DelayMillis(clock->Now() - start);
  co_return out;
}

// The proxy-wide state asks only for an answer, the per-address state also for an expected status.
// A 302 after 80 ms against 200-299 gives the hook 80 and the proxy alive with 80, but the address
// not alive with 0.
void Proxy::Record(const std::string& url, const Result<Outcome>& r) {
  uint16_t delay = r ? r->delay : 0;
  // Hook() returns a copy taken under the settings' lock, so the hook runs with that lock released
  // and may itself replace the hook.
  if (auto hook = deps_.settings->Hook()) hook(url, Name(), delay);
  bool alive = r.has_value();
  constant::DelayHistory rec{WallNow(), static_cast<uint16_t>(alive ? delay : 0)};
  alive_.store(alive);
  history_.Put(rec);
  // Put comes before Pop, so tests running at once can briefly take the history past its limit.
  if (history_.Len() > static_cast<int64_t>(kHistoryLength)) history_.Pop();

  auto [st, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<State>(); });
  bool satisfied = alive && r->satisfied;
  st->alive.store(satisfied);
  st->history.Put(constant::DelayHistory{rec.time, static_cast<uint16_t>(satisfied ? delay : 0)});
  if (st->history.Len() > static_cast<int64_t>(kHistoryLength)) st->history.Pop();
}

// url and expected are taken by value because Measure holds references to them across its
// suspensions. A failure is recorded before it is returned, and an unexpected status still returns
// its delay.
Task<Result<uint16_t>> Proxy::URLTest(const context::Context& ctx, std::string url,
                                      constant::StatusRanges expected) {
  auto r = co_await Measure(ctx, url, expected);
  Record(url, r);
  if (!r) co_return Fail(r.error());
  co_return r->delay;
}

Result<std::string> Proxy::MarshalJSON() const {
  auto own = adapter_->MarshalJSON();
  if (!own) return Fail(own.error());
  json::object m;
  boost::system::error_code ec;
  auto parsed = json::parse(*own, ec);
  // The outbound's own object is the base and the keys set below overwrite it: its "name" is
  // replaced, while a key not set here survives. Text that doesn't parse to an object leaves the
  // base empty.
  if (!ec && parsed.is_object()) m = std::move(parsed.as_object());

  auto history_json = [](const std::vector<constant::DelayHistory>& hs) {
    json::array a;
    for (const auto& h : hs) a.push_back(json::parse(h.MarshalJSON()));
    return a;
  };
  json::object extra;
  for (const auto& [url, st] : ExtraDelayHistories()) {
    extra[url] = json::object{{"alive", st.alive}, {"history", history_json(st.history)}};
  }
  auto info = ProxyInfo();
  m["history"] = history_json(DelayHistory());
  m["extra"] = std::move(extra);
  m["alive"] = alive_.load();
  m["name"] = Name();
  m["udp"] = SupportUDP();
  m["uot"] = SupportUOT();
  m["xudp"] = info.xudp;
  m["tfo"] = info.tfo;
  m["mptcp"] = info.mptcp;
  m["smux"] = info.smux;
  m["interface"] = info.interface_name;
  m["routing-mark"] = info.routing_mark;
  m["provider-name"] = info.provider_name;
  m["dialer-proxy"] = info.dialer_proxy;
  return json::serialize(m);
}

}  // namespace orvane::adapter
