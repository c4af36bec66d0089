#include "adapter/proxy.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "component/tls/tls.h"
#include "log/log.h"

namespace orvane::adapter {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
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
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                         ? std::string(parsed->encoded_host_address())
                         : std::string(parsed->host());
  constant::Metadata m;
  if (auto s = m.SetRemoteAddress(netip::JoinHostPort(host, port)); !s) return Fail(s.error());
  return m;
}

namespace {

// A context that also ends when `span` has passed on `clock`; Stop ends the watch.
class ClockTimeout {
 public:
  ClockTimeout(const context::Context& parent, const asio::any_io_executor& ex, ClockPtr clock,
               orvane::clock::Duration span) {
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
    std::tie(watch_, stop_) = context::WithCancel(context::Background());
    auto fired = fired_;
    auto cancel = cancel_;
    auto watch = watch_;
    auto at = clock->Now() + span;
    runtime::Spawn(
        ex,
        [clock, at, fired, cancel, watch]() -> Task<void> {
          auto s = co_await context::Run<void>(watch, clock->SleepUntil(at));
          if (s) {
            fired->store(true);
            cancel();
          }
        },
        "delay test timeout");
  }
  ~ClockTimeout() {
    stop_();
    cancel_();
  }
  const context::Context& Ctx() const { return ctx_; }
  bool Fired() const { return fired_->load(); }

 private:
  context::Context ctx_, watch_;
  context::CancelFunc cancel_, stop_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

// HEAD requests over one connection that is never replaced; what a response leaves unread stays
// for the next one.
class HeadClient {
 public:
  HeadClient(net::ConnPtr c, std::string host, std::string authority, std::string target,
             std::string user_agent)
      : conn_(std::move(c)),
        host_(std::move(host)),
        authority_(std::move(authority)),
        target_(std::move(target)),
        user_agent_(std::move(user_agent)) {}

  Task<Status> StartTLS(const std::shared_ptr<component::ca::ClientConfig>& base) {
    auto cfg = std::make_shared<component::ca::ClientConfig>(*base);
    if (cfg->server_name.empty()) cfg->server_name = host_;
    cfg->next_protos = {"http/1.1"};
    auto tc = component::tls::Conn::Client(conn_, cfg);
    conn_ = tc;
    co_return co_await tc->Handshake();
  }

  Task<Result<int>> Head() {
    std::string req = "HEAD " + target_ + " HTTP/1.1\r\nHost: " + authority_ + "\r\n";
    if (!user_agent_.empty()) req += "User-Agent: " + user_agent_ + "\r\n";
    req += "\r\n";
    auto w = co_await conn_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!w) co_return Fail(w.error());
    bhttp::response_parser<bhttp::empty_body> p;
    p.skip(true);
    p.header_limit(64 * 1024);
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        size_t used = p.put(asio::buffer(pending_), ec);
        if (ec && ec != bhttp::error::need_more)
          co_return Fail(Errorf("net/http: %s", ec.message()));
        pending_.erase(0, used);
        if (p.is_done()) break;
        if (!ec && used > 0) continue;
      }
      auto n = co_await conn_->Read(buf);
      if (!n) {
        if (Is(n.error(), net::ErrEOF())) co_return Fail(Error::New("unexpected EOF"));
        co_return Fail(n.error());
      }
      pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return static_cast<int>(p.get().result_int());
  }

  void Close() { (void)conn_->Close(); }

 private:
  net::ConnPtr conn_;
  std::string host_, authority_, target_, user_agent_;
  std::string pending_;
};

// A measured delay in whole milliseconds, rounded up: a test that got its answer took at least
// 1 ms, never 0 (which the histories read as a failure); the longest is 65535 ms.
uint16_t DelayMillis(clock::Duration elapsed) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(elapsed).count();
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xffff));
}

}  // namespace

Proxy::Proxy(constant::ProxyAdapterPtr adapter, ProxyDeps deps)
    : adapter_(std::move(adapter)), deps_(std::move(deps)) {
  if (!deps_.settings) deps_.settings = std::make_shared<DelaySettings>();
}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter, ProxyDeps deps) {
  return std::make_shared<Proxy>(std::move(adapter), std::move(deps));
}

ClockPtr Proxy::Clock() const { return deps_.clock ? deps_.clock : orvane::clock::System(); }

constant::WallTime Proxy::WallNow() const { return Clock()->WallNow(); }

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

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto [st, ok] = extra_.Load(url);
  if (!ok) return 0xffff;
  bool alive = st->alive.load();
  auto last = st->history.Last();
  if (!alive || last.delay == 0) return 0xffff;
  return last.delay;
}

Task<Result<Proxy::Outcome>> Proxy::Measure(const context::Context& ctx, const std::string& url,
                                            const constant::StatusRanges& expected) {
  bool unified = deps_.settings->UnifiedDelay();
  auto m = UrlToMetadata(url);
  if (!m) co_return Fail(m.error());
  auto clock = Clock();
  auto ex = co_await asio::this_coro::executor;
  auto start = clock->Now();
  auto c = co_await adapter_->DialContext(ctx, *m);
  if (!c) co_return Fail(c.error());

  boost::urls::url_view u = *boost::urls::parse_uri_reference(url);
  std::string target = std::string(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  std::string host = u.host_type() == boost::urls::host_type::ipv6
                         ? std::string(u.encoded_host_address())
                         : std::string(u.host());
  HeadClient client(*c, host, std::string(u.encoded_host_and_port()), target, deps_.user_agent);
  struct Closer {
    HeadClient& c;
    ~Closer() { c.Close(); }
  } closer{client};

  ClockTimeout request(ctx, ex, clock, kTestRequestTimeout);
  auto timed_out = [&](const Error& e) {
    return request.Fired() ? Errorf("%s %q: %w", "Head", url,
                                    Error::New("context deadline exceeded (Client.Timeout exceeded "
                                               "while awaiting headers)"))
                           : Errorf("%s %q: %w", "Head", url, e);
  };
  if (u.scheme() == "https") {
    auto tls = deps_.tls_config ? deps_.tls_config()
                                : component::ca::GetTLSConfig(component::ca::Option{});
    if (!tls) co_return Fail(tls.error());
    ClockTimeout hs(request.Ctx(), ex, clock, kTestHandshakeTimeout);
    auto s = co_await context::Run<void>(hs.Ctx(), client.StartTLS(*tls));
    if (!s)
      co_return Fail(hs.Fired() ? Errorf("%s %q: %w", "Head", url,
                                         Error::New("net/http: TLS handshake timeout"))
                                : timed_out(s.error()));
  }
  auto status = co_await context::Run<int>(request.Ctx(), client.Head());
  if (!status) co_return Fail(timed_out(status.error()));

  if (unified) {
    auto second_start = clock->Now();
    auto again = co_await context::Run<int>(request.Ctx(), client.Head());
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

void Proxy::Record(const std::string& url, const Result<Outcome>& r) {
  uint16_t delay = r ? r->delay : 0;
  if (auto hook = deps_.settings->Hook()) hook(url, Name(), delay);
  bool alive = r.has_value();
  constant::DelayHistory rec{WallNow(), static_cast<uint16_t>(alive ? delay : 0)};
  alive_.store(alive);
  history_.Put(rec);
  if (history_.Len() > static_cast<int64_t>(kHistoryLength)) history_.Pop();

  auto [st, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<State>(); });
  bool satisfied = alive && r->satisfied;
  st->alive.store(satisfied);
  st->history.Put(constant::DelayHistory{rec.time, static_cast<uint16_t>(satisfied ? delay : 0)});
  if (st->history.Len() > static_cast<int64_t>(kHistoryLength)) st->history.Pop();
}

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
