/*
 * Answers the controller's HTTP requests. BuildRoutes, at the end, ties each pattern to a handler,
 * which reads the Request, asks the engine parts in Deps and writes one answer through Response.
 * Proxies and providers are looked up by name in the tunnel's current maps, and an unknown name
 * gives 404. Loading a configuration and downloading run on the runtime's blocking pool while the
 * coroutine waits. Traffic, memory, logs and live connections share Stream, which hides whether
 * the client is a websocket or reads a chunked body; after a successful Open the handler must
 * finish with End.
 */
#include <malloc.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/provider/provider.h"
#include "constant/adapter_type.h"
#include "constant/rule_type.h"
#include "rules/provider/provider.h"
#include "common/async/async.h"
#include "common/base64/base64.h"
#include "common/bytes/hex.h"
#include "common/jsonw/jsonw.h"
#include "common/strings/strings.h"
#include "common/utils/ranges.h"
#include "config/raw_config.h"
#include "constant/kinds.h"
#include "dns/msg/msg.h"
#include "hub/route/api.h"
#include "hub/route/ws.h"
#include "log/log.h"
#include "rules/provider/provider.h"

namespace orvane::hub::route {

namespace json = boost::json;
namespace asio = boost::asio;
using ApiPtr = std::shared_ptr<const Api>;

namespace {

constexpr const char* kVersion = "1.10.0";

// The whole text has to be a decimal number that fits T; empty text or trailing characters give
// nullopt. from_chars does not take a leading '+', so it is skipped: "+15" gives 15, "15ms"
// nothing, and "40000" nothing for int16_t.
template <class T>
std::optional<T> ParseInt(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<json::value> ParseJsonBody(std::string_view body) {
  // One JSON value; what follows it is ignored.
  json::stream_parser p;
  boost::system::error_code ec;
  size_t n = p.write_some(body.data(), body.size(), ec);
  (void)n;
  if (ec) return std::nullopt;
  // A bare number such as 12 could still go on, so the parser is not done until finish tells it
  // that the input is over. Cut-off JSON and an empty body fail there.
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::nullopt;
  }
  return p.release();
}

// nullopt means that the proxy could not be written or that its text is not JSON. Handlers for one
// proxy answer null in that case, and GetGroups leaves the entry out.
std::optional<json::value> ProxyJson(const constant::ProxyPtr& p) {
  auto t = p->MarshalJSON();
  if (!t) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(*t, ec);
  if (ec) return std::nullopt;
  return v;
}

// Null when the adapter inside the proxy offers no choice to set. The raw pointer belongs to p, so
// the caller must hold p for as long as it is used.
adapter::outboundgroup::SelectAble* SelectAbleOf(const constant::ProxyPtr& p) {
  return dynamic_cast<adapter::outboundgroup::SelectAble*>(p->Adapter().get());
}
adapter::outboundgroup::ProxyGroup* GroupOf(const constant::ProxyPtr& p) {
  return dynamic_cast<adapter::outboundgroup::ProxyGroup*>(p->Adapter().get());
}

// Returns a shared copy, so the proxy stays alive across a co_await even if a new configuration
// replaces the map. No tunnel, no map and an unknown name all give null.
constant::ProxyPtr FindProxy(const Api& api, const std::string& name) {
  if (!api.d.tunnel) return nullptr;
  auto all = api.d.tunnel->Proxies();
  if (!all) return nullptr;
  auto it = all->find(name);
  return it == all->end() ? nullptr : it->second;
}

constant::StatusRanges ToStatusRanges(const utils::IntRanges<uint16_t>& r) {
  constant::StatusRanges out;
  for (const auto& x : r.ranges()) out.emplace_back(x.Start(), x.End());
  return out;
}

// Time-outs derived from this context run on the engine's clock, because it is attached here.
context::Context RootCtx(const Api& api) {
  return context::WithClock(context::Background(), api.d.clock);
}

// An empty name stands for no choice; UnfixedProxy and GetGroupDelay store it when they release
// one. Without a cache nothing is recorded.
void Record(const Api& api, const std::string& group, const std::string& name) {
  if (!api.d.cache) return;
  if (auto c = api.d.cache()) c->SetSelected(group, name);
}

// ---- hello, version ----

Task<void> Hello(const Api&, Request&, Response& res) {
  json::value out_ = json::object{{"hello", "orvane"}};
  co_await SendJson(res, 200, out_);
}

Task<void> Version(const Api&, Request&, Response& res) {
  json::value out_ = json::object{{"orvane", true}, {"version", kVersion}};
  co_await SendJson(res, 200, out_);
}

// ---- streams ----

// One message stream, as websocket text frames or as a chunked JSON body. Ends when a write
// fails or when the client goes away, whichever comes first.
struct Stream {
  net::ConnPtr ws;  // set for a websocket
  Response* res = nullptr;
  context::Context ctx;
  context::CancelFunc cancel;

  static Task<std::optional<Stream>> Open(const Api& api, Request& req, Response& res) {
    Stream s;
    auto [ctx, cancel] = context::WithCancel(RootCtx(api));
    s.ctx = ctx;
    s.cancel = cancel;
    s.res = &res;
    if (IsWebsocketRequest(req)) {
      auto c = co_await WsUpgrade(req, res);
      // The callers just return on nullopt and send nothing more.
      if (!c) co_return std::nullopt;
      s.ws = *c;
      // A client that leaves now cancels ctx, which wakes the sleeps and receives that run under
      // it. A stream with nothing to send would otherwise not notice.
      WatchPeer(s.ws, cancel, true);
    } else {
      res.SetHeader("Content-Type", "application/json");
      if (!co_await res.BeginStream(200)) co_return std::nullopt;
      res.OnPeerGone(cancel);
    }
    co_return s;
  }
  Task<Status> Send(std::string_view msg) {
    if (ctx.IsDone()) co_return Fail(ctx.Err());
    if (ws) co_return co_await WsWriteServerText(*ws, msg);
    co_return co_await res->Write(msg);
  }
  // Waits until t; false when the stream ended meanwhile.
  Task<bool> SleepUntil(const clock::ClockPtr& clock, clock::TimePoint t) {
    auto sleep = [](clock::ClockPtr c, clock::TimePoint t) -> Task<Result<bool>> {
      auto s = co_await c->SleepUntil(t);
      if (!s) co_return Fail(s.error());
      co_return true;
    };
    // Run comes back early when ctx ends. The second test covers a sleep that finished just as the
    // stream did.
    auto r = co_await context::Run<bool>(ctx, sleep(clock, t));
    co_return r.has_value() && !ctx.IsDone();
  }
  // Cancelling ctx also stops helpers tied to it, such as the log relay. Only a websocket is
  // closed here; on HTTP/2 a chunked answer ends when the handler returns.
  void End() {
    cancel();
    if (ws) (void)ws->Close();
  }
};

Task<void> Traffic(const Api& api, Request& req, Response& res) {
  auto s = co_await Stream::Open(api, req, res);
  if (!s) co_return;
  // next moves on from its own last value and not from the time after a send, so the beat does not
  // drift: ticks fall at 1 s, 2 s, 3 s after the start, however long a send takes.
  auto next = api.d.clock->Now();
  std::string buf;
  for (;;) {
    next += std::chrono::seconds(1);
    if (!co_await s->SleepUntil(api.d.clock, next)) break;
    auto now = api.d.stats->Now();
    auto total = api.d.stats->Total();
    buf.clear();
    buf = json::serialize(json::object{{"up", now.up},
                                       {"down", now.down},
                                       {"upTotal", total.up},
                                       {"downTotal", total.down}});
    buf.push_back('\n');
    if (!co_await s->Send(buf)) break;
  }
  s->End();
}

Task<void> Memory(const Api& api, Request& req, Response& res) {
  auto s = co_await Stream::Open(api, req, res);
  if (!s) co_return;
  auto next = api.d.clock->Now();
  bool first = true;
  std::string buf;
  for (;;) {
    next += std::chrono::seconds(1);
    if (!co_await s->SleepUntil(api.d.clock, next)) break;
    // The first message reports 0 in use and real figures begin one second later; oslimit is 0 in
    // every message.
    uint64_t inuse = first ? 0 : api.d.stats->Memory();
    first = false;
    buf = json::serialize(json::object{{"inuse", inuse}, {"oslimit", uint64_t{0}}});
    buf.push_back('\n');
    if (!co_await s->Send(buf)) break;
  }
  s->End();
}

std::string LocalClock(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the local tm and shares no static buffer, so several threads may do this at
  // once.
  localtime_r(&tt, &tm);
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

Task<void> Logs(const Api& api, Request& req, Response& res) {
  std::string level = req.Query("level");
  if (level.empty()) level = "info";
  // The position in this list is cast to LogLevel, so the order must follow the enum's values from
  // 0: "warning" is 2.
  static const std::vector<std::string> kLevels{"debug", "info", "warning", "error", "silent"};
  auto it = std::find(kLevels.begin(), kLevels.end(), level);
  // Checked before the stream opens, since a 400 can no longer be sent once a 200 has begun.
  if (it == kLevels.end()) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  auto min = static_cast<log::LogLevel>(it - kLevels.begin());
  bool structured = req.Query("format") == "structured";
  auto s = co_await Stream::Open(api, req, res);
  if (!s) co_return;

  // The relay: moves events from the subscription into a queue of 1,024 without waiting (a full
  // queue drops the event), so a slow client never holds up the engine's logging.
  auto sub = log::Subscribe();
  auto queue = std::make_shared<async::Channel<log::Event>>(1024);
  auto ex = co_await asio::this_coro::executor;
  auto relay_ctx = s->ctx;
  auto clock = api.d.clock;
  // The relay can run on for a moment after Logs has returned, so it captures shared handles by
  // value and nothing that lives in the handler's frame.
  runtime::Spawn(
      ex,
      [sub, queue, relay_ctx, clock]() -> Task<void> {
        for (;;) {
          // Takes all that is waiting without blocking the worker, then sleeps 20 ms. An event can
          // therefore reach the client about that much late.
          while (auto ev = sub->ReceiveFor(std::chrono::milliseconds(0))) {
            (void)queue->TrySend(std::move(*ev));
          }
          if (sub->Ended() || relay_ctx.IsDone()) break;
          auto sleep = [](clock::ClockPtr c) -> Task<Result<bool>> {
            auto st = co_await c->SleepUntil(c->Now() + std::chrono::milliseconds(20));
            if (!st) co_return Fail(st.error());
            co_return true;
          };
          (void)co_await context::Run<bool>(relay_ctx, sleep(clock));
          if (relay_ctx.IsDone()) break;
        }
        // Tells the loop below that no more events will come when the log subscription itself has
        // ended.
        queue->Close();
      },
      "controller log relay");

  std::string buf;
  for (;;) {
    auto ev = co_await context::Run<log::Event>(
        s->ctx, [](std::shared_ptr<async::Channel<log::Event>> q) -> Task<Result<log::Event>> {
          co_return co_await q->Receive();
        }(queue));
    if (!ev) break;
    // The relay passes every level; the client's own level is applied only here, so events below
    // it also take up room in the queue.
    if (ev->level < min) continue;
    json::object o;
    if (structured) {
      std::string lv(log::String(ev->level));
      // The structured form spells this one level "warn"; the plain form keeps "warning".
      if (lv == "warning") lv = "warn";
      o["time"] = LocalClock(api.d.clock->WallNow());
      o["level"] = lv;
      o["message"] = ev->payload;
      // Part of the structured form, sent as an empty list every time.
      o["fields"] = json::array{};
    } else {
      o["type"] = std::string(log::String(ev->level));
      o["payload"] = ev->payload;
    }
    buf = json::serialize(o);
    buf.push_back('\n');
    if (!co_await s->Send(buf)) break;
  }
  // Both steps let the relay go: the subscription is given back, and End cancels the context it
  // sleeps under.
  log::UnSubscribe(sub);
  s->End();
}

// ---- configs ----

Task<void> GetConfigs(const Api& api, Request&, Response& res) {
  co_await SendJson(res, 200, config::GeneralToJson(api.d.general()));
}

// A payload wins over a path. With neither, as in {}, the engine's own configuration file is
// loaded again; the two path checks apply only to a path given in the request.
Task<void> PutConfigs(const Api& api, Request& req, Response& res) {
  auto body = ParseJsonBody(req.body);
  if (!body || !body->is_object()) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  // A value that is not a string counts as missing, so {"payload": 5} behaves like {}.
  auto text = [&](const char* k) -> std::string {
    auto* v = body->as_object().if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string payload = text("payload"), path = text("path");
  if (payload.empty()) {
    if (!path.empty()) {
      if (!std::filesystem::path(path).is_absolute()) {
        co_await SendError(res, 400, "path is not a absolute path");
        co_return;
      }
      if (!api.d.paths->IsSafePath(path)) {
        std::string allowed;
        // Puts a blank between entries but not before the first, giving "a b c" in the message.
        for (const auto& p : api.d.paths->SafePaths()) allowed += (allowed.empty() ? "" : " ") + p;
        std::string msg = "path is not subpath of home directory or SAFE_PATHS: " + path +
                          " \n allowed paths: [" + allowed + "]";
        co_await SendError(res, 400, msg);
        co_return;
      }
    } else {
      path = api.d.paths->Resolve(api.d.paths->Config());
    }
  }
  // Parse and apply in one call on the blocking pool; "" when applied, else the parse error.
  const Api* a = &api;
  // payload and path are copied into the task, while api is only pointed at; it stays alive
  // because the handler waits for Run.
  auto load = [a, payload, path]() -> std::string {
    auto cfg = payload.empty() ? a->d.parse_path(path) : a->d.parse(payload);
    // The empty string means success, so an error without a text must be given one, or it would be
    // answered with 204.
    if (!cfg) return cfg.error().Text().empty() ? std::string("invalid configuration")
                                                : cfg.error().Text();
    a->d.apply(*cfg);
    return std::string();
  };
  std::string failure = co_await api.d.runtime->Blocking().Run(std::move(load));
  if (!failure.empty()) {
    co_await SendError(res, 400, failure);
    co_return;
  }
  co_await NoContent(res);
}

// Only these keys are copied into the document that gets parsed; a key not listed is ignored and
// not refused. The has() tests in PatchConfigs must use the same spelling.
const std::vector<std::string>& PatchKeys() {
  static const std::vector<std::string> kKeys{
      "port",        "socks-port",         "redir-port",      "tproxy-port",
      "mixed-port",  "tun",                "tuic-server",     "ss-config",
      "vmess-config", "allow-lan",         "skip-auth-prefixes", "lan-allowed-ips",
      "lan-disallowed-ips", "bind-address", "mode",           "log-level",
      "ipv6",        "tcp-concurrent",     "find-process-mode", "interface-name"};
  return kKeys;
}

Task<void> PatchConfigs(const Api& api, Request& req, Response& res) {
  // Everything is decoded and checked before anything changes.
  auto body = ParseJsonBody(req.body);
  if (!body || !body->is_object()) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  const auto& in = body->as_object();
  std::optional<bool> sniffing;
  if (auto* v = in.if_contains("sniffing")) {
    if (!v->is_bool()) {
      co_await SendError(res, 400, "Body invalid");
      co_return;
    }
    sniffing = v->get_bool();
  }
  config::General last = api.d.general();
  json::object doc;
  for (const auto& k : PatchKeys()) {
    auto* v = in.if_contains(k);
    if (!v) continue;
    if (k == "tun") {
      if (!v->is_object()) {
        co_await SendError(res, 400, "Body invalid");
        co_return;
      }
      // The last TUN settings with the given keys over them; a missing "enable" is false.
      json::value merged = config::RawTunToJson(last.inbound.tun.raw);
      auto& mo = merged.as_object();
      for (const auto& kv : v->as_object()) mo[kv.key()] = kv.value();
      // A request that names only other TUN keys therefore switches TUN off, even if it was on
      // before.
      if (!v->as_object().contains("enable")) mo["enable"] = false;
      doc["tun"] = merged;
      continue;
    }
    doc[k] = *v;
  }
  // The picked keys go through the parser for full configurations, so values are read and checked
  // in the same way. Keys not given come back as defaults, which is why has() is asked before a
  // field is used.
  auto raw = config::UnmarshalRawConfig(json::serialize(doc));
  if (!raw) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  auto has = [&](const char* k) { return doc.contains(k); };
  const auto& r = *raw;

  // In order: LAN and bind settings, sniffing, concurrency, interface, then the listeners
  // (re-created from the settings as patched), mode, process mode, level, IPv6.
  if (sniffing && api.d.tunnel) api.d.tunnel->SetSniffing(*sniffing);
  if (has("tcp-concurrent") && api.d.dial_settings) {
    api.d.dial_settings->SetTcpConcurrent(r.tcp_concurrent);
  }
  if (has("interface-name") && api.d.dial_settings) {
    api.d.dial_settings->SetDefaultInterface(r.interface_name);
  }
  const Api* a = &api;
  // Changes only the fields whose keys were given. It refers to locals of this coroutine, which
  // stay in place because the handler waits for the patch to finish.
  auto edit = [&](config::General& g) {
    auto& ib = g.inbound;
    if (has("allow-lan")) ib.allow_lan = r.allow_lan;
    // A key that is present but yields no list empties the setting instead of keeping the old
    // list. The two LAN lists below work in the same way.
    if (has("skip-auth-prefixes")) ib.skip_auth_prefixes = r.skip_auth_prefixes.value_or(std::vector<netip::Prefix>{});
    if (has("lan-allowed-ips")) ib.lan_allowed_ips = r.lan_allowed_ips.value_or(std::vector<netip::Prefix>{});
    if (has("lan-disallowed-ips")) ib.lan_disallowed_ips = r.lan_disallowed_ips.value_or(std::vector<netip::Prefix>{});
    if (has("bind-address")) ib.bind_address = r.bind_address;
    if (has("sniffing") && sniffing) g.sniffing = *sniffing;
    if (has("tcp-concurrent")) g.tcp_concurrent = r.tcp_concurrent;
    if (has("interface-name")) g.interface_name = r.interface_name;
    if (has("port")) ib.port = r.port;
    if (has("socks-port")) ib.socks_port = r.socks_port;
    if (has("redir-port")) ib.redir_port = r.redir_port;
    if (has("tproxy-port")) ib.tproxy_port = r.tproxy_port;
    if (has("mixed-port")) ib.mixed_port = r.mixed_port;
    if (has("tun")) ib.tun.raw = r.tun;
    if (has("ss-config")) ib.shadowsocks_config = r.shadowsocks_config;
    if (has("vmess-config")) ib.vmess_config = r.vmess_config;
    if (has("mode")) g.mode = r.mode;
    if (has("find-process-mode")) g.find_process_mode = r.find_process_mode;
    if (has("log-level")) g.log_level = r.log_level;
    if (has("ipv6")) g.ipv6 = r.ipv6;
  };
  auto patch = [a, &edit] { a->d.patch_general(edit); };
  // patch_general runs on the blocking pool, and the tunnel's mode, the log level and the DNS
  // switch change only after it has returned.
  co_await api.d.runtime->Blocking().Run(std::move(patch));
  if (has("mode") && api.d.tunnel) api.d.tunnel->SetMode(r.mode);
  if (has("find-process-mode") && api.d.tunnel) {
    api.d.tunnel->SetFindProcessMode(static_cast<tunnel::FindProcessMode>(r.find_process_mode));
  }
  if (has("log-level")) log::SetLevel(r.log_level);
  // The setting says that IPv6 is on, the DNS switch that it is off, hence the negation.
  if (has("ipv6") && api.d.dns) api.d.dns->SetDisableIPv6(!r.ipv6);
  co_await NoContent(res);
}

Task<void> UpdateGeo(const Api& api, Request&, Response& res) {
  const Api* a = &api;
  auto update = [a]() -> Status {
    // Without an update function the client gets the same kind of 500 as for a failed update.
    if (!a->d.update_geo) return Fail("geo update is not available");
    return a->d.update_geo();
  };
  Status s = co_await api.d.runtime->Blocking().Run(std::move(update));
  if (!s) {
    log::Errorln("[GEO] update GEO databases failed: %v", s.error());
    std::string msg_ = s.error().Text();
    co_await SendError(res, 500, msg_);
    co_return;
  }
  co_await NoContent(res);
}

// ---- proxies and groups ----

Task<void> GetProxies(const Api& api, Request&, Response& res) {
  // Each proxy's own JSON text goes in as it is: no second parse and print of 2,000 objects.
  jsonw::Writer w;
  w.BeginObject().Key("proxies").BeginObject();
  if (auto all = api.d.tunnel->Proxies()) {
    for (const auto& [name, p] : *all) {
      // An entry that is null or cannot be written is left out, so that one bad proxy does not
      // spoil the whole list.
      if (!p) continue;
      auto t = p->MarshalJSON();
      if (!t) continue;
      w.Key(name).Raw(*t);
    }
  }
  w.EndObject().EndObject();
  res.SetHeader("Content-Type", "application/json");
  (void)co_await res.Send(200, EscapeJsonText(w.str()));
}

Task<void> GetProxy(const Api& api, Request& req, Response& res) {
  auto p = FindProxy(api, req.EscapeParam("name"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  auto j = ProxyJson(p);
  json::value out_ = j ? *j : json::value(nullptr);
  co_await SendJson(res, 200, out_);
}

Task<void> UpdateProxy(const Api& api, Request& req, Response& res) {
  auto p = FindProxy(api, req.EscapeParam("name"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  auto body = ParseJsonBody(req.body);
  if (!body || !body->is_object()) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  // A body without "name" leaves this empty, and it is then up to the group's Set to take or
  // refuse "".
  std::string name;
  if (auto* v = body->as_object().if_contains("name")) {
    if (!v->is_string()) {
      co_await SendError(res, 400, "Body invalid");
      co_return;
    }
    name = std::string(v->get_string());
  }
  auto* s = SelectAbleOf(p);
  if (!s) {
    co_await SendError(res, 400, "Must be a Selector");
    co_return;
  }
  if (auto st = co_await s->Set(name); !st) {
    std::string msg_ = "Selector update error: " + st.error().Text();
    co_await SendError(res, 400, msg_);
    co_return;
  }
  // Stored only once the group has accepted the name, so a refused choice is not restored by a
  // later apply.
  Record(api, p->Name(), name);
  co_await NoContent(res);
}

Task<void> UnfixedProxy(const Api& api, Request& req, Response& res) {
  auto p = FindProxy(api, req.EscapeParam("name"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  auto* s = SelectAbleOf(p);
  // Releasing a choice is offered to groups with a settable choice other than plain selectors.
  // Selectors and ordinary proxies get the 400 below.
  if (s && p->Type() != constant::AdapterType::kSelector) {
    s->ForceSet("");
    Record(api, p->Name(), "");
    co_await NoContent(res);
    co_return;
  }
  co_await SendError(res, 400, "Body invalid");
}

struct DelayQuery {
  std::string url;
  int64_t timeout = 0;
  constant::StatusRanges expected;
};

// Int sets the range of the time-out: ProxyDelay reads int16_t and takes up to 32,767 ms,
// GetGroupDelay reads int32_t. So 40000 is refused for one proxy and accepted for a group. A
// missing time-out is an error; a missing url is passed on empty.
template <class Int>
std::optional<DelayQuery> ReadDelayQuery(const Request& req) {
  DelayQuery q;
  q.url = req.Query("url");
  auto t = ParseInt<Int>(req.Query("timeout"));
  if (!t) return std::nullopt;
  q.timeout = *t;
  auto r = utils::NewUnsignedRanges<uint16_t>(req.Query("expected"));
  if (!r) return std::nullopt;
  q.expected = ToStatusRanges(*r);
  return q;
}

Task<void> ProxyDelay(const Api& api, const constant::ProxyPtr& p, Request& req, Response& res) {
  auto q = ReadDelayQuery<int16_t>(req);
  if (!q) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  auto [ctx, cancel] =
      context::WithTimeout(RootCtx(api), std::chrono::milliseconds(q->timeout));
  auto d = co_await p->URLTest(ctx, q->url, q->expected);
  // Has to be worked out before cancel(), which ends ctx as well. The kind of error is compared
  // too, so that only a passed deadline gives 504.
  bool expired = ctx.IsDone() && Is(ctx.Err(), context::DeadlineExceeded());
  cancel();
  if (expired) {
    co_await SendError(res, 504, "Timeout");
  } else if (!d || *d == 0) {
    // A measured delay of 0 is treated like an error, so a 200 answer always carries a number
    // other than 0.
    co_await SendError(res, 503, "An error occurred in the delay test");
  } else {
    json::value out_ = json::object{{"delay", *d}};
    co_await SendJson(res, 200, out_);
  }
}

Task<void> GetProxyDelay(const Api& api, Request& req, Response& res) {
  auto p = FindProxy(api, req.EscapeParam("name"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  co_await ProxyDelay(api, p, req, res);
}

Task<void> GetGroups(const Api& api, Request&, Response& res) {
  json::array groups;
  if (auto all = api.d.tunnel->Proxies()) {
    for (const auto& [name, p] : *all) {
      if (!p || !GroupOf(p)) continue;
      if (auto j = ProxyJson(p)) groups.push_back(std::move(*j));
    }
  }
  json::value out_ = json::object{{"proxies", std::move(groups)}};
  co_await SendJson(res, 200, out_);
}

Task<void> GetGroup(const Api& api, Request& req, Response& res) {
  auto p = FindProxy(api, req.EscapeParam("name"));
  if (!p || !GroupOf(p)) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  auto j = ProxyJson(p);
  json::value out_ = j ? *j : json::value(nullptr);
  co_await SendJson(res, 200, out_);
}

Task<void> GetGroupDelay(const Api& api, Request& req, Response& res) {
  auto p = FindProxy(api, req.EscapeParam("name"));
  auto* g = p ? GroupOf(p) : nullptr;
  if (!g) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  // A choice pinned in a group that is not a plain selector is released, in the group and in the
  // cache, before its members are tested; a selector keeps its choice.
  if (auto* s = SelectAbleOf(p); s && p->Type() != constant::AdapterType::kSelector) {
    s->ForceSet("");
    Record(api, p->Name(), "");
  }
  auto q = ReadDelayQuery<int32_t>(req);
  if (!q) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  auto [ctx, cancel] =
      context::WithTimeout(RootCtx(api), std::chrono::milliseconds(q->timeout));
  auto m = co_await g->URLTest(ctx, q->url, q->expected);
  cancel();
  // Unlike ProxyDelay, which tells a time-out from other failures, this answers 504 for an error
  // of either kind and sends its text.
  if (!m) {
    std::string msg_ = m.error().Text();
    co_await SendError(res, 504, msg_);
    co_return;
  }
  // Each result becomes one key, giving an answer such as {"a": 42, "b": 80}.
  json::object o;
  for (const auto& [k, v] : *m) o[k] = v;
  co_await SendJson(res, 200, o);
}

// ---- providers ----

constant::provider::ProxyProviderPtr FindProvider(const Api& api, const std::string& name) {
  auto all = api.d.tunnel->Providers();
  if (!all) return nullptr;
  auto it = all->find(name);
  return it == all->end() ? nullptr : it->second;
}

// MarshalJSON is called on the concrete base class, so a provider of another kind has no JSON: the
// list leaves it out, and a request for it alone gets null.
std::optional<json::value> ProviderJson(const constant::provider::ProxyProviderPtr& p) {
  auto* b = dynamic_cast<adapter::provider::BaseProvider*>(p.get());
  if (!b) return std::nullopt;
  auto t = b->MarshalJSON();
  if (!t) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(*t, ec);
  if (ec) return std::nullopt;
  return v;
}

Task<void> GetProviders(const Api& api, Request&, Response& res) {
  json::object o;
  if (auto all = api.d.tunnel->Providers()) {
    for (const auto& [name, p] : *all) {
      if (auto j = ProviderJson(p)) o[name] = std::move(*j);
    }
  }
  json::value out_ = json::object{{"providers", std::move(o)}};
  co_await SendJson(res, 200, out_);
}

Task<void> GetProvider(const Api& api, Request& req, Response& res) {
  auto p = FindProvider(api, req.EscapeParam("providerName"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  auto j = ProviderJson(p);
  json::value out_ = j ? *j : json::value(nullptr);
  co_await SendJson(res, 200, out_);
}

Task<void> UpdateProvider(const Api& api, Request& req, Response& res) {
  auto p = FindProvider(api, req.EscapeParam("providerName"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  // The answer waits for the update, so 204 means that it has been done; a failure gives 503 with
  // the provider's own text.
  if (auto s = co_await p->Update(); !s) {
    std::string msg_ = s.error().Text();
    co_await SendError(res, 503, msg_);
    co_return;
  }
  co_await NoContent(res);
}

Task<void> HealthCheckProvider(const Api& api, Request& req, Response& res) {
  auto p = FindProvider(api, req.EscapeParam("providerName"));
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  // What the check found is not part of the answer, which is 204 in either case.
  co_await p->HealthCheck();
  co_await NoContent(res);
}

// An unknown provider and an unknown proxy both give null, so callers answer one and the same 404.
// The members are searched in order and the first with the name wins.
constant::ProxyPtr FindProviderProxy(const Api& api, Request& req) {
  auto p = FindProvider(api, req.EscapeParam("providerName"));
  if (!p) return nullptr;
  std::string name = req.EscapeParam("name");
  for (const auto& x : p->Proxies()) {
    if (x && x->Name() == name) return x;
  }
  return nullptr;
}

Task<void> GetProviderProxy(const Api& api, Request& req, Response& res) {
  auto p = FindProviderProxy(api, req);
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  auto j = ProxyJson(p);
  json::value out_ = j ? *j : json::value(nullptr);
  co_await SendJson(res, 200, out_);
}

Task<void> GetProviderProxyDelay(const Api& api, Request& req, Response& res) {
  auto p = FindProviderProxy(api, req);
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  co_await ProxyDelay(api, p, req, res);
}

std::optional<json::value> RuleProviderJson(const constant::provider::RuleProviderPtr& p) {
  std::string t;
  // The two kinds are tried in turn, since MarshalJSON is called on the concrete type.
  // GetRuleProviders leaves out a provider that is neither.
  if (auto* s = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) {
    t = s->MarshalJSON();
  } else if (auto* i = dynamic_cast<rules::provider::InlineProvider*>(p.get())) {
    t = i->MarshalJSON();
  } else {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto v = json::parse(t, ec);
  if (ec) return std::nullopt;
  return v;
}

Task<void> GetRuleProviders(const Api& api, Request&, Response& res) {
  json::object o;
  if (auto all = api.d.tunnel->RuleProvidersSnapshot()) {
    for (const auto& [name, p] : *all) {
      if (auto j = RuleProviderJson(p)) o[name] = std::move(*j);
    }
  }
  json::value out_ = json::object{{"providers", std::move(o)}};
  co_await SendJson(res, 200, out_);
}

Task<void> UpdateRuleProvider(const Api& api, Request& req, Response& res) {
  auto all = api.d.tunnel->RuleProvidersSnapshot();
  std::string name = req.EscapeParam("name");
  constant::provider::RuleProviderPtr p;
  if (all) {
    // Copied out of the snapshot, so this handler owns a share of the provider while it waits for
    // the update.
    if (auto it = all->find(name); it != all->end()) p = it->second;
  }
  if (!p) {
    co_await SendError(res, 404, "Resource not found");
    co_return;
  }
  if (auto s = co_await p->Update(); !s) {
    std::string msg_ = s.error().Text();
    co_await SendError(res, 503, msg_);
    co_return;
  }
  co_await NoContent(res);
}

// ---- rules ----

Task<void> GetRules(const Api& api, Request&, Response& res) {
  json::array list;
  // Without a current configuration the answer is an empty list and not an error.
  auto cur = api.d.current ? api.d.current() : nullptr;
  if (cur) {
    int64_t index = 0;
    for (const auto& rule : cur->rules) {
      json::object o;
      // The position in the rule list, which is also the key that DisableRules takes.
      o["index"] = index++;
      o["type"] = std::string(constant::String(rule->RuleType()));
      o["payload"] = rule->Payload();
      o["proxy"] = rule->Adapter();
      constant::RulePtr inner = rule;
      json::object extra;
      // The wrapper carries the counters and the disabled switch; the rule it wraps is needed for
      // the group cast and the geo test below.
      auto* w = dynamic_cast<constant::RuleWrapper*>(rule.get());
      if (w) {
        inner = w->Unwrap();
        extra["disabled"] = w->IsDisabled();
        extra["hitCount"] = w->HitCount();
        extra["hitAt"] = Rfc3339Local(w->HitAt());
        extra["missCount"] = w->MissCount();
        extra["missAt"] = Rfc3339Local(w->MissAt());
      }
      auto* g = dynamic_cast<constant::RuleGroup*>(inner.get());
      auto t = inner ? inner->RuleType() : rule->RuleType();
      bool geo = t == constant::RuleType::kGeoSite || t == constant::RuleType::kGeoIP;
      // Only GeoSite and GeoIP rules that are also groups report a number of records; -1 marks the
      // others.
      o["size"] = (g && geo) ? g->GetRecodeSize() : int64_t{-1};
      if (w) o["extra"] = std::move(extra);
      list.push_back(std::move(o));
    }
  }
  json::value out_ = json::object{{"rules", std::move(list)}};
  co_await SendJson(res, 200, out_);
}

Task<void> DisableRules(const Api& api, Request& req, Response& res) {
  auto body = ParseJsonBody(req.body);
  if (!body || !body->is_object()) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  // Everything is decoded before a rule is touched, so one bad entry changes nothing. {"3": true,
  // "5": false} disables rule 3 and enables rule 5, by the indexes from GetRules.
  std::vector<std::pair<int64_t, bool>> entries;
  for (const auto& kv : body->as_object()) {
    auto i = ParseInt<int64_t>(kv.key());
    if (!i || !kv.value().is_bool()) {
      co_await SendError(res, 400, "Body invalid");
      co_return;
    }
    entries.emplace_back(*i, kv.value().get_bool());
  }
  auto cur = api.d.current ? api.d.current() : nullptr;
  if (cur) {
    for (auto [i, v] : entries) {
      // An index outside the list is skipped, as is a rule without a wrapper; the request still
      // succeeds.
      if (i < 0 || i >= static_cast<int64_t>(cur->rules.size())) continue;
      if (auto* w = dynamic_cast<constant::RuleWrapper*>(cur->rules[i].get())) w->SetDisabled(v);
    }
  }
  co_await NoContent(res);
}

// ---- connections ----

Task<void> GetConnections(const Api& api, Request& req, Response& res) {
  // A plain request gets one snapshot and ends. Repeated snapshots are for websockets, so
  // Stream::Open below takes its websocket branch.
  if (!IsWebsocketRequest(req)) {
    std::string text = api.d.stats->Snapshot().MarshalJSON();
    text.push_back('\n');
    res.SetHeader("Content-Type", "application/json");
    (void)co_await res.Send(200, text);
    co_return;
  }
  int64_t interval = 1000;
  if (std::string iv = req.Query("interval"); !iv.empty()) {
    auto v = ParseInt<int64_t>(iv);
    if (!v) {
      co_await SendError(res, 400, "Body invalid");
      co_return;
    }
    interval = *v;
  }
  // A period of zero or below would spin: the stream sends at most one snapshot per 100 ms.
  interval = std::max<int64_t>(interval, 100);
  auto s = co_await Stream::Open(api, req, res);
  if (!s) co_return;
  // The first snapshot goes out at once and the wait follows, unlike Traffic and Memory, which
  // wait first.
  auto next = api.d.clock->Now();
  for (;;) {
    std::string text = api.d.stats->Snapshot().MarshalJSON();
    text.push_back('\n');
    if (!co_await s->Send(text)) break;
    next += std::chrono::milliseconds(interval);
    if (!co_await s->SleepUntil(api.d.clock, next)) break;
  }
  s->End();
}

Task<void> CloseAllConnections(const Api& api, Request&, Response& res) {
  // The connections are gathered first and closed after Range has returned, because a Close may
  // take its entry out of the table being walked.
  std::vector<tunnel::statistic::TrackerPtr> open;
  api.d.stats->Range([&](const tunnel::statistic::TrackerPtr& t) {
    open.push_back(t);
    return true;
  });
  for (const auto& t : open) (void)t->Close();
  co_await NoContent(res);
}

Task<void> CloseConnection(const Api& api, Request& req, Response& res) {
  // An unknown id is answered with 204 as well, so closing the same connection twice looks the
  // same to the client.
  if (auto t = api.d.stats->Get(req.params["id"])) (void)t->Close();
  co_await NoContent(res);
}

// ---- caches ----

Task<void> FlushFakeIP(const Api& api, Request&, Response& res) {
  // Without a DNS part or an enhancer there is nothing to flush, and that counts as success.
  if (auto e = api.d.dns ? api.d.dns->GetEnhancer() : nullptr) {
    if (auto s = e->FlushFakeIP(); !s) {
      std::string msg_ = s.error().Text();
      co_await SendError(res, 400, msg_);
      co_return;
    }
  }
  co_await NoContent(res);
}

Task<void> FlushDns(const Api& api, Request&, Response& res) {
  if (api.d.dns) api.d.dns->ClearCache();
  co_await NoContent(res);
}

// ---- DNS ----

Task<void> QueryDNS(const Api& api, Request& req, Response& res) {
  auto installed = api.d.dns ? api.d.dns->Installed() : nullptr;
  // A missing DNS part and one with nothing installed are both reported as disabled.
  if (!installed) {
    co_await SendError(res, 500, "DNS section is disabled");
    co_return;
  }
  std::string type = req.Query("type");
  // The lookup that follows matches exactly, so "AAAA" is found and "aaaa" gives the 400.
  if (type.empty()) type = "A";
  auto qt = TypeFromMnemonic(type);
  if (!qt) {
    co_await SendError(res, 400, "invalid query type");
    co_return;
  }
  std::string name = req.Query("name");
  // The question needs a fully qualified name: "example.com" becomes "example.com." and an empty
  // name becomes ".", the root.
  if (name.empty() || name.back() != '.') name.push_back('.');
  dns::Msg m;
  m.SetQuestion(name, *qt);
  auto [ctx, cancel] = context::WithTimeout(RootCtx(api), std::chrono::seconds(5));
  auto r = co_await api.d.dns->Default()->ExchangeContext(ctx, m);
  cancel();
  if (!r) {
    std::string msg_ = r.error().Text();
    co_await SendError(res, 500, msg_);
    co_return;
  }
  co_await SendJson(res, 200, DnsAnswerJson(*r));
}

// Relays a DNS message in wire format: GET carries it in "dns" as base64url without padding, POST
// as the body. The bytes are passed on without being decoded here. Errors go out as plain text,
// not as the JSON errors used by the API handlers.
Task<void> DoH(const Api& api, Request& req, Response& res) {
  auto installed = api.d.dns ? api.d.dns->Installed() : nullptr;
  if (!installed) {
    co_await SendText(res, 500, "DNS section is disabled");
    co_return;
  }
  std::string msg;
  if (req.method == "GET") {
    auto d = base64::Decode(base64::kRawURLEncoding, req.Query("dns"));
    if (!d) {
      std::string msg_ = d.error().Text();
      co_await SendText(res, 500, msg_);
      co_return;
    }
    msg = std::move(*d);
  } else if (req.method == "POST") {
    if (req.Header("Content-Type") != "application/dns-message") {
      co_await SendText(res, 500, "invalid content-type");
      co_return;
    }
    // A DNS message has at most 65,535 bytes, since its length field on TCP has 16 bits. The
    // route's limit lets 1,024 bytes more in, and they are cut off here.
    msg = req.body.substr(0, 65535);
  } else {
    co_await SendText(res, 405, "method not allowed");
    co_return;
  }
  auto [ctx, cancel] = context::WithTimeout(RootCtx(api), std::chrono::seconds(5));
  auto r = co_await api.d.dns->RelayDnsPacket(
      ctx, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, 2048);
  cancel();
  if (!r) {
    std::string msg_ = r.error().Text();
    co_await SendText(res, 500, msg_);
    co_return;
  }
  res.SetHeader("Content-Type", "application/dns-message");
  (void)co_await res.Send(200, {reinterpret_cast<const char*>(r->data()), r->size()});
}

// ---- storage ----

Task<void> GetStorage(const Api& api, Request& req, Response& res) {
  auto c = api.d.cache ? api.d.cache() : nullptr;
  std::optional<std::string> v;
  if (c) v = c->GetStorage(req.EscapeParam("key"));
  res.SetHeader("Content-Type", "application/json");
  // The stored text is sent as it is, which works because SetStorage takes only text that parses
  // as JSON. A missing key and a missing cache both give null with status 200.
  std::string out_ = v ? *v : std::string("null");
  (void)co_await res.Send(200, out_);
}

Task<void> SetStorage(const Api& api, Request& req, Response& res) {
  // The parse is only a check and its result is thrown away; the original text is stored, so its
  // spacing and key order survive.
  boost::system::error_code ec;
  (void)json::parse(req.body, ec);
  if (ec) {
    co_await SendError(res, 400, "Body invalid");
    co_return;
  }
  // BuildRoutes sets the same limit and the same text on the route, so both places have to be
  // changed together.
  if (req.body.size() > kStorageBodyLimit) {
    co_await SendError(res, 413, "payload exceeds 1MB limit");
    co_return;
  }
  if (auto c = api.d.cache ? api.d.cache() : nullptr) {
    c->SetStorage(req.EscapeParam("key"), req.body);
  }
  co_await NoContent(res);
}

Task<void> DeleteStorage(const Api& api, Request& req, Response& res) {
  if (auto c = api.d.cache ? api.d.cache() : nullptr) c->DeleteStorage(req.EscapeParam("key"));
  co_await NoContent(res);
}

// ---- restart, upgrade, dashboard ----

Task<void> NotInThisCore(const Api&, Request&, Response& res) {
  co_await SendError(res, 501,
                     "not available in VeloraCore: the core is started and verified by the "
                     "helper, and a core restarted or replaced from here would escape it");
}

Task<void> UpdateUI(const Api& api, Request&, Response& res) {
  auto u = api.d.ui_updater ? api.d.ui_updater() : nullptr;
  if (!u) {
    log::Warnln("%s", "dashboard updater is not ready");
    co_await SendError(res, 500, "dashboard updater is not ready");
    co_return;
  }
  // The task holds a share of the updater, so an apply that installs a new one during the download
  // does not free this one.
  auto download = [u] { return u->DownloadUI(); };
  Status s = co_await api.d.runtime->Blocking().Run(std::move(download));
  if (!s) {
    log::Warnln("%s", s.error().Text());
    std::string msg_ = s.error().Text();
    co_await SendError(res, 500, msg_);
    co_return;
  }
  json::value out_ = json::object{{"status", "ok"}};
  co_await SendJson(res, 200, out_);
}

Task<void> UiRedirect(const Api&, Request&, Response& res) {
  // The trailing slash matters: relative links in the page then resolve below /ui/ and not below
  // the root.
  res.SetHeader("Location", "/ui/");
  (void)co_await res.Send(307, "");
}

std::string_view ContentType(const std::filesystem::path& p) {
  static const std::map<std::string, std::string_view> kTypes{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},         {".webmanifest", "application/manifest+json"}};
  // extension() gives the last part with its dot, so app.min.js is looked up as ".js". The match
  // is by exact spelling, and other extensions are sent as a plain byte stream.
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// An HTTP date (IMF-fixdate), and the three forms a request may carry, read as seconds since the
// epoch.
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // HTTP dates use English names, while those of strftime follow the locale, so the names come
  // from these tables.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& v) {
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A new tm for each layout, because a failed strptime may already have filled some fields.
    std::tm tm{};
    const char* end = ::strptime(v.c_str(), layout, &tm);
    // The layout must use up the whole text. timegm reads the fields as UTC, where mktime would
    // apply the local zone. A missing header arrives as empty text, fits no layout and ends as
    // nullopt.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// Whether an If-None-Match or If-Match list names etag ("*" names any); weak forms compare by
// their opaque part.
bool EtagListed(std::string_view list, const std::string& etag, bool weak_ok) {
  auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = strings::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "*") return true;
    // The strong comparison used for If-Match. With the tag "5-10" and a listed W/"5-10",
    // If-None-Match finds a match and If-Match does not.
    if (!weak_ok && item.starts_with("W/")) continue;
    if (opaque(item) == opaque(etag)) return true;
  }
  return false;
}

Task<void> UiFiles(const Api& api, Request& req, Response& res) {
  namespace fs = std::filesystem;
  // Decoded before it is split, so that an encoded slash or dot is judged in the form the file
  // system would see.
  auto rest = PathUnescape(req.params["*"]);
  if (!rest) {
    co_await SendText(res, 400, "bad path\n");
    co_return;
  }
  // Names outside the dashboard directory are not reachable: no "..", no links out of it.
  std::string_view r = *rest;
  std::vector<std::string> parts;
  while (!r.empty()) {
    size_t s = r.find('/');
    std::string seg(r.substr(0, s));
    r = s == std::string_view::npos ? std::string_view{} : r.substr(s + 1);
    // Empty and "." segments are dropped, so "a//b" and "a/./b" name the same file as "a/b".
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos) {
      co_await SendText(res, 404, "404 page not found\n");
      co_return;
    }
    parts.push_back(std::move(seg));
  }
  std::error_code ec;
  fs::path root = fs::weakly_canonical(api.ui_dir, ec);
  fs::path p = root;
  for (const auto& s : parts) p /= s;
  fs::path real = fs::weakly_canonical(p, ec);
  // real has its links followed, so this shows where the file truly lies: css/a.css for a file
  // inside, "." for the directory itself, and a path that begins with ".." for a link that leads
  // out, which is refused.
  auto rel = real.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == "..") {
    co_await SendText(res, 404, "404 page not found\n");
    co_return;
  }
  if (fs::is_directory(real, ec)) {
    // Without the slash a browser would resolve the page's relative links against the parent
    // folder.
    if (!req.path.ends_with("/")) {
      res.SetHeader("Location", req.path + "/");
      (void)co_await res.Send(301, "");
      co_return;
    }
    fs::path index = real / "index.html";
    if (fs::is_regular_file(index, ec)) {
      real = index;
    } else {
      // A directory without index.html is answered with a plain list of links to its entries.
      std::string list = "<!doctype html>\n<pre>\n";
      for (const auto& e : fs::directory_iterator(real, ec)) {
        std::string n = e.path().filename().string();
        if (e.is_directory()) n += "/";
        // The name goes into both an attribute and the text, so the characters with a meaning in
        // HTML are replaced: a<b becomes a&lt;b.
        std::string esc;
        for (char c : n) {
          if (c == '<') esc += "&lt;";
          else if (c == '>') esc += "&gt;";
          else if (c == '&') esc += "&amp;";
          else if (c == '"') esc += "&quot;";
          else esc.push_back(c);
        }
        list += "<a href=\"" + esc + "\">" + esc + "</a>\n";
      }
      list += "</pre>\n";
      co_await SendText(res, 200, list);
      co_return;
    }
  }
  std::ifstream f(real, std::ios::binary);
  // Opening alone does not prove that this is a file, so the type is tested as well.
  if (!f || !fs::is_regular_file(real, ec)) {
    co_await SendText(res, 404, "404 page not found\n");
    co_return;
  }
  // The whole file is held in memory. Tag, ranges and body all use data.size(), so they agree with
  // each other even if the file grows on disk meanwhile.
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Conditional requests against the file's modification time (whole seconds, as HTTP dates
  // carry) and an entity tag made of that time and the size.
  struct stat st {};
  // If stat fails, the time is 0 and the date sent is 1 January 1970.
  const time_t mtime = ::stat(real.c_str(), &st) == 0 ? st.st_mtime : 0;
  char tag[64];
  // Time and size in hexadecimal, in quotes: a file changed at 1700000000 with 4,096 bytes gets
  // "6553f100-1000".
  std::snprintf(tag, sizeof tag, "\"%llx-%zx\"", static_cast<unsigned long long>(mtime),
                data.size());
  const std::string etag = tag;
  res.SetHeader("Last-Modified", HttpDate(mtime));
  res.SetHeader("ETag", etag);
  const std::string if_match = req.Header("If-Match");
  const auto unmodified_since = ParseHttpDate(req.Header("If-Unmodified-Since"));
  // If-Match decides alone when it is present; the date counts only without it. In both cases the
  // client wanted a version that is no longer the current one.
  if ((!if_match.empty() && !EtagListed(if_match, etag, false)) ||
      (if_match.empty() && unmodified_since && mtime > *unmodified_since)) {
    (void)co_await res.Send(412, "");
    co_return;
  }
  const std::string if_none_match = req.Header("If-None-Match");
  const auto modified_since = ParseHttpDate(req.Header("If-Modified-Since"));
  const bool safe = req.method == "GET" || req.method == "HEAD";
  // Here too the tag outranks the date. An equal time counts as not modified, since HTTP dates
  // have no finer unit than the second. Last-Modified and ETag are already set and go out with the
  // 304.
  if (safe && ((!if_none_match.empty() && EtagListed(if_none_match, etag, true)) ||
               (if_none_match.empty() && modified_since && mtime <= *modified_since))) {
    (void)co_await res.Send(304, "");
    co_return;
  }
  res.SetHeader("Content-Type", std::string(ContentType(real)));
  res.SetHeader("Accept-Ranges", "bytes");
  // One byte range "bytes=a-b" / "bytes=a-" / "bytes=-n"; with If-Range only while the file is
  // the one named there.
  std::string range = req.Header("Range");
  if (const std::string if_range = req.Header("If-Range"); !if_range.empty()) {
    const auto when = ParseHttpDate(if_range);
    // A date must equal the file's time exactly and a tag must be a strong match. Otherwise the
    // range is dropped and the whole new file is sent, so the client does not join parts of two
    // versions.
    const bool same = when ? *when == mtime : (!if_range.starts_with("W/") && if_range == etag);
    if (!same) range.clear();
  }
  // Other units and lists of several ranges are ignored, and the whole file is sent with 200.
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string_view spec = std::string_view(range).substr(6);
    size_t dash = spec.find('-');
    if (dash != std::string_view::npos) {
      auto a = ParseInt<uint64_t>(spec.substr(0, dash));
      auto b = ParseInt<uint64_t>(spec.substr(dash + 1));
      uint64_t size = data.size(), from = 0, to = 0;
      bool ok = true;
      // With 1,000 bytes, "200-299" gives 200 to 299, "900-" gives 900 to 999, and "200-5000" is
      // cut to end at 999. "-100" has no start and means the last 100 bytes, 900 to 999; a larger
      // count than the file has gives all of it.
      if (a) {
        from = *a;
        to = b ? std::min<uint64_t>(*b, size ? size - 1 : 0) : (size ? size - 1 : 0);
      } else if (b) {
        uint64_t n = std::min<uint64_t>(*b, size);
        from = size - n;
        to = size ? size - 1 : 0;
      } else {
        ok = false;
      }
      // A start at or past the end cannot be met, and an empty file ends here for every range,
      // since from >= 0 holds. The header then names only the real size.
      if (!ok || from >= size || from > to) {
        res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        co_await SendText(res, 416, "invalid range\n");
        co_return;
      }
      // Both ends are inclusive, hence the + 1 below: "bytes 200-299/1000" goes with 100 bytes.
      res.SetHeader("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                         "/" + std::to_string(size));
      (void)co_await res.Send(206, std::string_view(data).substr(from, to - from + 1));
      co_return;
    }
  }
  (void)co_await res.Send(200, data);
}

Task<void> DebugGC(const Api&, Request&, Response& res) {
  // Asks the C library to give free heap memory back to the system.
  malloc_trim(0);
  (void)co_await res.Send(200, "");
}

using Fn = Task<void> (*)(const Api&, Request&, Response&);

// The lambda holds a share of api, so the Api lives as long as the route does. Handlers take it by
// reference across their waits, so the route's function has to outlive the task it returns.
RouteSpec R(const ApiPtr& api, std::string method, std::string pattern, Fn fn) {
  RouteSpec s;
  s.method = std::move(method);
  s.pattern = std::move(pattern);
  s.fn = [api, fn](Request& q, Response& r) { return fn(*api, q, r); };
  return s;
}

}  // namespace

// The table is built at the first call by asking the DNS code about every type number, and then
// kept; initialising a static is done once even when threads arrive together. std::less<> allows
// the lookup by string_view without making a string.
std::optional<uint16_t> TypeFromMnemonic(std::string_view s) {
  static const std::map<std::string, uint16_t, std::less<>> kTypes = [] {
    std::map<std::string, uint16_t, std::less<>> m;
    // The counter is wider than the type number: a uint16_t would wrap from 65535 to 0 and the
    // loop would not end.
    for (uint32_t t = 1; t < 65536; ++t) {
      if (dns::IsKnownType(static_cast<uint16_t>(t))) {
        m.emplace(dns::TypeString(static_cast<uint16_t>(t)), static_cast<uint16_t>(t));
      }
    }
    // These may be used in a question though the loop need not have found them; emplace leaves an
    // existing entry as it is.
    m.emplace("ANY", uint16_t{255});
    m.emplace("AXFR", uint16_t{252});
    m.emplace("IXFR", uint16_t{251});
    return m;
  }();
  auto it = kTypes.find(s);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero, which for times before 1970 lies after t. At -1.25 s it gives -1
  // s; stepping back to -2 s leaves a fraction of 0.75 s and not a negative one.
  if (secs > t) secs -= seconds(1);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = b;
  if (ns > 0) {
    char f[32];
    // 250 ms give ".250000000", cut to ".25". The cutting stops in time because ns > 0 means that
    // one digit is not 0.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(ns));
    std::string frac = f;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char z[48];
    // Hours and minutes are taken from the absolute offset and the sign is added separately: 19800
    // s gives +05:30 and -12600 s gives -03:30.
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    out += z;
  }
  return out;
}

namespace {

// Writes the record's data as text. The branch is chosen at compile time for each type the record
// can hold, and a type without a branch gives an empty string.
std::string RdataText(const dns::RR& rr) {
  return std::visit(
      [&](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, dns::A> || std::is_same_v<T, dns::AAAA>) {
          return d.addr.String();
        } else if constexpr (std::is_same_v<T, dns::CNAME>) {
          return d.target;
        } else if constexpr (std::is_same_v<T, dns::NS>) {
          return d.host;
        } else if constexpr (std::is_same_v<T, dns::PTR>) {
          return d.ptr;
        } else if constexpr (std::is_same_v<T, dns::MX>) {
          return std::to_string(d.preference) + " " + d.mx;
        } else if constexpr (std::is_same_v<T, dns::TXT>) {
          // Each string of the record is quoted on its own and the parts are joined with blanks.
          // The strings a"b and c become "a\"b" "c".
          std::string out;
          for (const auto& s : d.txt) {
            if (!out.empty()) out += " ";
            out += "\"";
            for (char c : s) {
              if (c == '"' || c == '\\') out += '\\';
              out += c;
            }
            out += "\"";
          }
          return out;
        } else if constexpr (std::is_same_v<T, dns::SOA>) {
          return d.ns + " " + d.mbox + " " + std::to_string(d.serial) + " " +
                 std::to_string(d.refresh) + " " + std::to_string(d.retry) + " " +
                 std::to_string(d.expire) + " " + std::to_string(d.minttl);
        } else if constexpr (std::is_same_v<T, dns::SRV>) {
          return std::to_string(d.priority) + " " + std::to_string(d.weight) + " " +
                 std::to_string(d.port) + " " + d.target;
        } else if constexpr (std::is_same_v<T, dns::SVCB>) {
          return std::to_string(d.priority) + " " + d.target;
        } else if constexpr (std::is_same_v<T, dns::RawRdata>) {
          // The general notation for data without a form of its own: \#, the length, then the
          // bytes in hexadecimal. With no data it is just "\# 0", without a trailing blank.
          std::string out = "\\# " + std::to_string(d.data.size());
          if (!d.data.empty()) out += " ";
          bytes::AppendHex(out, d.data, true);
          return out;
        } else {
          return std::string();
        }
      },
      rr.data);
}

json::array RRList(const std::vector<dns::RR>& rrs) {
  json::array a;
  for (const auto& rr : rrs) {
    a.push_back(json::object{{"name", rr.name},
                             {"type", rr.type},
                             {"TTL", rr.ttl},
                             {"data", RdataText(rr)}});
  }
  return a;
}

}  // namespace

// Question is there even when it is empty, while the three record lists appear only when they have
// entries, so a reader must test for "Answer". Status is the DNS code: a name that does not exist
// gives Status 3 in an HTTP 200 answer.
json::value DnsAnswerJson(const dns::Msg& m) {
  json::object o;
  o["Status"] = m.header.rcode;
  json::array q;
  for (const auto& x : m.questions) {
    q.push_back(json::object{{"Name", x.name}, {"Qtype", x.type}, {"Qclass", x.cls}});
  }
  o["Question"] = std::move(q);
  o["TC"] = m.header.truncated;
  o["RD"] = m.header.recursion_desired;
  o["RA"] = m.header.recursion_available;
  o["AD"] = m.header.authenticated_data;
  o["CD"] = m.header.checking_disabled;
  if (!m.answers.empty()) o["Answer"] = RRList(m.answers);
  if (!m.authority.empty()) o["Authority"] = RRList(m.authority);
  if (!m.additional.empty()) o["Additional"] = RRList(m.additional);
  return o;
}

std::vector<RouteSpec> BuildRoutes(const ApiPtr& api) {
  std::vector<RouteSpec> r;
  if (api->debug) {
    // The diagnostic pages need the secret like the API.
    r.push_back(R(api, "PUT", "/debug/gc", DebugGC));
  }
  r.push_back(R(api, "GET", "/", Hello));
  r.push_back(R(api, "GET", "/logs", Logs));
  r.push_back(R(api, "GET", "/traffic", Traffic));
  r.push_back(R(api, "GET", "/memory", Memory));
  r.push_back(R(api, "GET", "/version", Version));
  r.push_back(R(api, "GET", "/configs", GetConfigs));
  auto put = R(api, "PUT", "/configs", PutConfigs);
  // The body can hold a whole configuration, so this route gets a limit of its own in place of the
  // default.
  put.body_limit = kConfigBodyLimit;
  r.push_back(std::move(put));
  r.push_back(R(api, "PATCH", "/configs", PatchConfigs));
  r.push_back(R(api, "POST", "/configs/geo", UpdateGeo));
  r.push_back(R(api, "GET", "/proxies", GetProxies));
  r.push_back(R(api, "GET", "/proxies/{name}", GetProxy));
  r.push_back(R(api, "PUT", "/proxies/{name}", UpdateProxy));
  r.push_back(R(api, "DELETE", "/proxies/{name}", UnfixedProxy));
  r.push_back(R(api, "GET", "/proxies/{name}/delay", GetProxyDelay));
  r.push_back(R(api, "GET", "/group", GetGroups));
  r.push_back(R(api, "GET", "/group/{name}", GetGroup));
  r.push_back(R(api, "GET", "/group/{name}/delay", GetGroupDelay));
  r.push_back(R(api, "GET", "/providers/proxies", GetProviders));
  r.push_back(R(api, "GET", "/providers/proxies/{providerName}", GetProvider));
  r.push_back(R(api, "PUT", "/providers/proxies/{providerName}", UpdateProvider));
  // Must stand before the pattern ending in {name}, which would otherwise take "healthcheck" for
  // the name of a proxy.
  r.push_back(R(api, "GET", "/providers/proxies/{providerName}/healthcheck", HealthCheckProvider));
  r.push_back(R(api, "GET", "/providers/proxies/{providerName}/{name}", GetProviderProxy));
  // Despite its path this runs the delay test on one proxy, so it needs the url and timeout query
  // parameters.
  r.push_back(
      R(api, "GET", "/providers/proxies/{providerName}/{name}/healthcheck", GetProviderProxyDelay));
  r.push_back(R(api, "GET", "/providers/rules", GetRuleProviders));
  r.push_back(R(api, "PUT", "/providers/rules/{name}", UpdateRuleProvider));
  r.push_back(R(api, "GET", "/rules", GetRules));
  r.push_back(R(api, "PATCH", "/rules/disable", DisableRules));
  r.push_back(R(api, "GET", "/connections", GetConnections));
  r.push_back(R(api, "DELETE", "/connections", CloseAllConnections));
  r.push_back(R(api, "DELETE", "/connections/{id}", CloseConnection));
  r.push_back(R(api, "POST", "/cache/fakeip/flush", FlushFakeIP));
  r.push_back(R(api, "POST", "/cache/dns/flush", FlushDns));
  r.push_back(R(api, "GET", "/dns/query", QueryDNS));
  r.push_back(R(api, "GET", "/storage/{key}", GetStorage));
  auto sput = R(api, "PUT", "/storage/{key}", SetStorage);
  sput.body_limit = kStorageBodyLimit;
  sput.too_large_text = "payload exceeds 1MB limit";
  r.push_back(std::move(sput));
  r.push_back(R(api, "DELETE", "/storage/{key}", DeleteStorage));
  // Both paths are kept in the table, so a client gets a 501 with a reason and not the answer for
  // an unknown path.
  r.push_back(R(api, "POST", "/restart", NotInThisCore));
  r.push_back(R(api, "POST", "/upgrade", NotInThisCore));
  r.push_back(R(api, "POST", "/upgrade/ui", UpdateUI));
  r.push_back(R(api, "POST", "/upgrade/geo", UpdateGeo));
  if (!api->ui_dir.empty()) {
    auto redirect = R(api, "GET", "/ui", UiRedirect);
    // A browser opening a page does not attach the secret as a header, so the redirect and the
    // files do without it. The routes above leave auth as R made it.
    redirect.auth = false;
    r.push_back(std::move(redirect));
    auto files = R(api, "GET", "/ui/*", UiFiles);
    files.auth = false;
    r.push_back(std::move(files));
  }
  if (api->doh_path.starts_with("/")) {
    // Every method; the secret is required (as a header or the "token" query parameter, which
    // DNS clients can put into the server's URL).
    auto doh = R(api, "", api->doh_path, DoH);
    // The empty method above stands for all of them; DoH itself answers 405 for anything but GET
    // and POST.
    doh.token_query = true;
    doh.body_limit = 65535 + 1024;
    // Copied after the limit and the query switch are set, so the second pattern has them too, and
    // before doh is moved away.
    auto with_token = doh;
    with_token.pattern = api->doh_path + "/{token}";
    with_token.token_path = true;
    r.push_back(std::move(doh));
    r.push_back(std::move(with_token));
  }
  return r;
}

}  // namespace orvane::hub::route
