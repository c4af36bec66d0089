#include "listener/realm/server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parser.hpp>
#include <cctype>
#include <deque>
#include <optional>

#include "common/async/async.h"
#include "common/bytes/hex.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "common/utils/strings.h"
#include "log/log.h"

namespace orvane::listener::realm {

namespace asio = boost::asio;
namespace json = boost::json;
using hub::route::Request;
using hub::route::Response;

namespace {

std::string Digest(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::optional<std::string> RandToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  return bytes::HexEncode(std::span<const uint8_t>(raw));
}

std::string Bearer(const Request& req) {
  const std::string v = req.Header("Authorization");
  if (v.size() < 7 || !v.starts_with("Bearer ")) return "";
  return v.substr(7);
}

// The IP text of host (IPv4-mapped addresses as IPv4), or nothing when it is no IP address.
std::optional<std::string> IPText(std::string_view host) {
  auto a = netip::ParseAddr(host);
  if (!a) return std::nullopt;
  return a->Unmap().String();
}

std::string HostOf(std::string_view hostport) {
  if (auto hp = netip::SplitHostPort(hostport)) return hp->host;
  return std::string(hostport);
}

Task<void> SendJSON(Response& res, int status, std::string body) {
  res.SetHeader("Content-Type", "application/json");
  body.push_back('\n');
  (void)co_await res.Send(status, body);
}

Task<void> SendError(Response& res, int status, std::string_view code, std::string_view message) {
  jsonw::Writer w;
  w.BeginObject().Key("error").String(code).Key("message").String(message).EndObject();
  std::string answer = w.Take();
  co_await SendJSON(res, status, answer);
}

Task<void> SendTTL(Response& res) {
  jsonw::Writer w;
  w.BeginObject().Key("ttl").Int(kSessionTTL.count()).EndObject();
  std::string answer = w.Take();
  co_await SendJSON(res, 200, answer);
}

// A request body: one JSON object (or null) at its start; what follows it is not read. Empty is
// accepted only where the body is optional (as an empty object).
std::optional<json::object> DecodeObject(std::string_view body, bool optional) {
  if (strings::TrimSpace(body).empty()) {
    if (optional) return json::object();
    return std::nullopt;
  }
  json::parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  json::value v = p.release();
  if (v.is_null()) return json::object();
  if (!v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A member by its name, an exact match first, else one that differs only in case.
const json::value* Member(const json::object& o, std::string_view name) {
  if (auto it = o.find(name); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), name)) return &kv.value();
  }
  return nullptr;
}

// A text member: absent or null reads as "", another type fails.
bool TextMember(const json::object& o, std::string_view name, std::string& out) {
  const auto* v = Member(o, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// A list of texts: absent or null reads as absent, another type fails (null entries read as "").
bool ListMember(const json::object& o, std::string_view name,
                std::optional<std::vector<std::string>>& out) {
  const auto* v = Member(o, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v->as_array()) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.as_string());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

}  // namespace

std::string ValidateAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "at least one address required";
  if (addresses.size() > kMaxAddresses) {
    return "too many addresses (max " + std::to_string(kMaxAddresses) + ")";
  }
  for (const auto& a : addresses) {
    if (!netip::ParseAddrPort(a)) return "invalid address: " + a;
  }
  return "";
}

std::string ValidateHexField(std::string_view name, std::string_view value, size_t length) {
  if (value.size() != length) {
    return std::string(name) + " must be " + std::to_string(length) + " hex characters";
  }
  for (char c : value) {
    if (!bytes::IsHexDigit(c)) return std::string(name) + " must be valid hex";
  }
  return "";
}

std::string Hysteria2RealmServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  w.Key("token").String(token);
  if (max_realms != 0) w.Key("max-realms").Int(max_realms);
  if (max_realms_per_ip != 0) w.Key("max-realms-per-ip").Int(max_realms_per_ip);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("trusted-proxy-header", trusted_proxy_header);
  text("realm-name-pattern", realm_name_pattern);
  w.Key("certificate").String(certificate);
  w.Key("private-key").String(private_key);
  text("client-auth-type", client_auth_type);
  text("client-auth-cert", client_auth_cert);
  text("ech-key", ech_key);
  if (!alpn.empty()) w.Key("alpn").Strings(alpn);
  w.EndObject();
  return w.Take();
}

// One registration.
struct Session {
  struct Event {
    std::string kind;
    std::string data;
  };
  enum class Outcome { kAnswer, kCanceled, kTimeout };
  struct Result {
    Outcome kind = Outcome::kCanceled;
    std::vector<std::string> addresses;
  };
  using Wake = std::shared_ptr<async::SharedResult<Result>>;
  // Rung (one slot) when an event is queued; closed when the stream must look at its state.
  using Bell = std::shared_ptr<async::Channel<int>>;

  std::string digest;  // SHA-256 of the session token
  std::string realm;
  std::string client_ip;
  // Everything below is guarded by the service's lock.
  std::vector<std::string> addresses;
  clock::TimePoint expires;
  std::deque<Event> events;
  bool ack_queued = false;
  bool closed = false;
  std::map<std::string, Wake> pending;  // by nonce
  Bell stream;                          // the current event stream, or null

  // Queues an event and rings the stream; false when closed or full.
  bool Queue(Event e) {
    if (closed || events.size() >= kEventQueue) return false;
    events.push_back(std::move(e));
    if (stream) (void)stream->TrySend(0);
    return true;
  }
};

// One request being answered.
struct Service::Call {
  Request& req;
  Response& res;
  std::string realm;
  std::string remote;
  bool body_over = false;  // the body went past kMaxBody: reading it fails
};

Result<ServicePtr> Service::New(const Hysteria2RealmServer& cfg, clock::ClockPtr clock) {
  auto s = std::shared_ptr<Service>(new Service());
  s->clock_ = clock::Require(std::move(clock), "realm server");
  RE2::Options ro;
  ro.set_log_errors(false);
  s->pattern_ = std::make_unique<re2::RE2>(cfg.realm_name_pattern, ro);
  if (!s->pattern_->ok()) {
    return Fail(Errorf("invalid realm name pattern %q: %s", cfg.realm_name_pattern,
                       s->pattern_->error()));
  }
  if (!cfg.token.empty()) s->token_digest_ = Digest(cfg.token);
  s->max_realms_ = cfg.max_realms;
  s->max_realms_per_ip_ = cfg.max_realms_per_ip;
  s->proxy_header_ = cfg.trusted_proxy_header;
  return s;
}

Service::~Service() = default;

size_t Service::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool Service::RealmTokenOK(std::string_view bearer) const {
  if (token_digest_.empty()) return false;
  const std::string d = Digest(bearer);
  return CRYPTO_memcmp(d.data(), token_digest_.data(), d.size()) == 0;
}

Service::SessionPtr Service::Lookup(std::string_view bearer, const std::string& realm) {
  if (bearer.empty()) return nullptr;
  const std::string d = Digest(bearer);
  const auto now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = sessions_.find(d);
  if (it == sessions_.end()) return nullptr;
  const auto& s = it->second;
  if (s->closed || now > s->expires || s->realm != realm) return nullptr;
  return s;
}

void Service::RemoveLocked(const SessionPtr& s) {
  if (s->closed) return;
  s->closed = true;
  if (auto it = realms_.find(s->realm); it != realms_.end() && it->second == s) realms_.erase(it);
  if (auto it = sessions_.find(s->digest); it != sessions_.end()) {
    if (auto c = ip_counts_.find(s->client_ip); c != ip_counts_.end() && --c->second <= 0) {
      ip_counts_.erase(c);
    }
    sessions_.erase(it);
  }
  // Both resume their waiters on the waiters' own executors, never here.
  for (auto& [nonce, wake] : s->pending) wake->Set({});
  s->pending.clear();
  if (s->stream) s->stream->Close();
}

size_t Service::Reap() {
  const auto now = clock_->Now();
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(mu_);
    for (const auto& [d, s] : sessions_) {
      if (s->expires < now) expired.push_back(s);
    }
  }
  size_t n = 0;
  for (const auto& s : expired) {
    bool removed = false;
    {
      std::lock_guard lk(mu_);
      if (!s->closed && now > s->expires) {
        RemoveLocked(s);
        removed = true;
      }
    }
    if (removed) {
      ++n;
      log::Debugln("[RealmServer] session expired realm=%s", s->realm);
    }
  }
  return n;
}

void Service::Shutdown() {
  std::lock_guard lk(mu_);
  while (!sessions_.empty()) {
    auto s = sessions_.begin()->second;
    RemoveLocked(s);
  }
}

std::string Service::ClientIP(const Request& req, const Response& res) const {
  if (!proxy_header_.empty()) {
    const std::string v = req.Header(proxy_header_);
    if (!v.empty()) {
      const std::string first = std::string(strings::TrimSpace(std::string_view(v).substr(0, v.find(','))));
      if (auto ip = IPText(HostOf(first))) return *ip;
    }
  }
  if (!res.Conn() || !res.Conn()->RemoteAddr()) return "";
  const std::string host = HostOf(res.Conn()->RemoteAddr()->String());
  if (auto ip = IPText(host)) return *ip;
  return host;
}

namespace {

enum class Route { kNone, kRealm, kEvents, kHeartbeat, kConnect, kConnects };

// Where a request goes, or the answer that stops it first: an unknown path, another method, a
// realm name that does not match.
struct Resolved {
  Route route = Route::kNone;
  std::string realm;
  std::string nonce;  // the connects/{nonce} segment, decoded
  int status = 0;     // set when the request is answered with the error below
  const char* code = "";
  const char* message = "";
};

Resolved Resolve(const Request& req, const re2::RE2& pattern) {
  Resolved r;
  std::string_view path = req.path;
  std::vector<std::string_view> segs;
  if (path.starts_with("/v1/")) {
    std::string_view rest = path.substr(4);
    for (;;) {
      const size_t slash = rest.find('/');
      segs.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  for (auto seg : segs) {
    if (seg.empty()) {
      segs.clear();
      break;
    }
  }
  if (segs.size() == 1) r.route = Route::kRealm;
  if (segs.size() == 2 && segs[1] == "events") r.route = Route::kEvents;
  if (segs.size() == 2 && segs[1] == "heartbeat") r.route = Route::kHeartbeat;
  if (segs.size() == 2 && segs[1] == "connect") r.route = Route::kConnect;
  if (segs.size() == 3 && segs[1] == "connects") r.route = Route::kConnects;
  if (r.route == Route::kNone) {
    r.status = 404, r.code = "not_found", r.message = "unknown path";
    return r;
  }
  const std::string& m = req.method;
  const bool allowed = r.route == Route::kRealm    ? (m == "POST" || m == "DELETE")
                       : r.route == Route::kEvents ? m == "GET"
                                                   : m == "POST";
  if (!allowed) {
    r.status = 405, r.code = "bad_request", r.message = "method not allowed";
    return r;
  }
  // The realm name check comes before anything else, the credentials included.
  auto realm = hub::route::PathUnescape(segs[0]);
  if (!realm || !re2::RE2::PartialMatch(*realm, pattern)) {
    r.status = 400, r.code = "bad_request", r.message = "invalid realm name";
    return r;
  }
  r.realm = std::move(*realm);
  if (r.route == Route::kConnects) {
    auto nonce = hub::route::PathUnescape(segs[2]);
    r.nonce = nonce ? *nonce : std::string(segs[2]);
  }
  return r;
}

}  // namespace

Task<void> Service::TooLarge(Request& req, Response& res) { co_await Answer(req, res, true); }

Task<void> Service::Serve(Request& req, Response& res) { co_await Answer(req, res, false); }

// A body past the limit fails only where the route reads it, after every check that comes
// before (the credentials included); a route that reads none is served as usual.
Task<void> Service::Answer(Request& req, Response& res, bool body_over) {
  Resolved r = Resolve(req, *pattern_);
  if (r.status != 0) {
    co_await SendError(res, r.status, r.code, r.message);
    co_return;
  }
  const Route route = r.route;
  const std::string& m = req.method;
  Call c{.req = req,
         .res = res,
         .realm = std::move(r.realm),
         .remote = ClientIP(req, res),
         .body_over = body_over};
  switch (route) {
    case Route::kRealm:
      if (m == "POST") {
        co_await Register(c);
      } else {
        co_await Deregister(c);
      }
      break;
    case Route::kEvents:
      co_await Events(c);
      break;
    case Route::kHeartbeat:
      co_await Heartbeat(c);
      break;
    case Route::kConnect:
      co_await Connect(c);
      break;
    case Route::kConnects:
      co_await ConnectResponse(c, r.nonce);
      break;
    case Route::kNone:
      break;
  }
}

Task<void> Service::Register(Call& c) {
  if (!RealmTokenOK(Bearer(c.req))) {
    log::Debugln("[RealmServer] register unauthorized realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid realm token");
    co_return;
  }
  auto body = (c.body_over ? std::nullopt : DecodeObject(c.req.body, false));
  std::optional<std::vector<std::string>> addrs;
  if (!body || !ListMember(*body, "addresses", addrs)) {
    co_await SendError(c.res, 400, "bad_request", "invalid json");
    co_return;
  }
  if (auto e = ValidateAddresses(addrs.value_or(std::vector<std::string>{})); !e.empty()) {
    co_await SendError(c.res, 400, "bad_request", e);
    co_return;
  }
  auto token = RandToken();
  if (!token) {
    co_await SendError(c.res, 500, "internal_error", "no random bytes for a session token");
    co_return;
  }
  enum { kOK, kTaken, kGlobal, kPerIP } verdict = kOK;
  {
    std::lock_guard lk(mu_);
    if (realms_.count(c.realm) != 0) {
      verdict = kTaken;
    } else if (max_realms_ > 0 && static_cast<int64_t>(realms_.size()) >= max_realms_) {
      verdict = kGlobal;
    } else if (auto it = ip_counts_.find(c.remote);
               max_realms_per_ip_ > 0 && it != ip_counts_.end() && it->second >= max_realms_per_ip_) {
      verdict = kPerIP;
    } else {
      auto s = std::make_shared<Session>();
      s->digest = Digest(*token);
      s->realm = c.realm;
      s->client_ip = c.remote;
      s->addresses = *addrs;
      s->expires = clock_->Now() + kSessionTTL;
      realms_[c.realm] = s;
      sessions_[s->digest] = s;
      ++ip_counts_[c.remote];
    }
  }
  switch (verdict) {
    case kTaken:
      log::Debugln("[RealmServer] register conflict realm=%s remote=%s", c.realm, c.remote);
      co_await SendError(c.res, 409, "realm_taken", "realm already registered");
      co_return;
    case kGlobal:
      log::Debugln("[RealmServer] register rejected (global limit) realm=%s remote=%s", c.realm,
                   c.remote);
      co_await SendError(c.res, 429, "realm_limit_reached", "global realm limit reached");
      co_return;
    case kPerIP:
      log::Debugln("[RealmServer] register rejected (per-ip limit) realm=%s remote=%s", c.realm,
                   c.remote);
      co_await SendError(c.res, 429, "ip_limit_reached", "per-ip realm limit reached");
      co_return;
    case kOK:
      break;
  }
  log::Debugln("[RealmServer] registered realm=%s addresses=%d remote=%s", c.realm, addrs->size(),
               c.remote);
  jsonw::Writer w;
  w.BeginObject()
      .Key("session_id")
      .String(*token)
      .Key("ttl")
      .Int(kSessionTTL.count())
      .EndObject();
  std::string answer = w.Take();
  co_await SendJSON(c.res, 200, answer);
}

Task<void> Service::Deregister(Call& c) {
  auto s = Lookup(Bearer(c.req), c.realm);
  if (!s) {
    log::Debugln("[RealmServer] deregister unauthorized realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid session token");
    co_return;
  }
  log::Debugln("[RealmServer] deregistered realm=%s remote=%s", c.realm, c.remote);
  {
    std::lock_guard lk(mu_);
    RemoveLocked(s);
  }
  (void)co_await c.res.Send(204, "");
}

Task<void> Service::Heartbeat(Call& c) {
  auto s = Lookup(Bearer(c.req), c.realm);
  if (!s) {
    log::Debugln("[RealmServer] heartbeat unauthorized realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid session token");
    co_return;
  }
  auto body = (c.body_over ? std::nullopt : DecodeObject(c.req.body, true));
  std::optional<std::vector<std::string>> addrs;
  if (!body || !ListMember(*body, "addresses", addrs)) {
    co_await SendError(c.res, 400, "bad_request", "invalid json");
    co_return;
  }
  if (addrs) {
    if (auto e = ValidateAddresses(*addrs); !e.empty()) {
      co_await SendError(c.res, 400, "bad_request", e);
      co_return;
    }
  }
  bool closed = false, dropped = false;
  {
    std::lock_guard lk(mu_);
    if (s->closed) {
      closed = true;
    } else {
      s->expires = clock_->Now() + kSessionTTL;
      if (addrs) s->addresses = *addrs;
      // An acknowledgement only for a stream that reads it, and one at a time.
      if (s->stream && !s->ack_queued) {
        jsonw::Writer w;
        w.BeginObject().Key("ttl").Int(kSessionTTL.count()).EndObject();
        if (s->Queue({"heartbeat_ack", w.Take()})) {
          s->ack_queued = true;
        } else {
          dropped = true;
        }
      }
    }
  }
  if (closed) {
    log::Debugln("[RealmServer] heartbeat closed realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid session token");
    co_return;
  }
  log::Debugln("[RealmServer] heartbeat realm=%s addressesUpdated=%s remote=%s", c.realm,
               addrs ? "true" : "false", c.remote);
  if (dropped) {
    log::Debugln("[RealmServer] heartbeat ack dropped realm=%s remote=%s", c.realm, c.remote);
  }
  co_await SendTTL(c.res);
}

Task<void> Service::Events(Call& c) {
  auto s = Lookup(Bearer(c.req), c.realm);
  if (!s) {
    log::Debugln("[RealmServer] events unauthorized realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid session token");
    co_return;
  }
  if (!c.res.Conn()) {
    co_await SendError(c.res, 500, "bad_request", "streaming not supported");
    co_return;
  }
  log::Debugln("[RealmServer] events connected realm=%s remote=%s", c.realm, c.remote);
  auto bell = std::make_shared<async::Channel<int>>(1);
  Session::Bell old;
  {
    std::lock_guard lk(mu_);
    if (s->closed) {
      bell->Close();
    } else {
      old = std::exchange(s->stream, bell);
      if (!s->events.empty()) (void)bell->TrySend(0);
    }
  }
  // The stream it replaces ends: its reader is gone or no longer the current one.
  if (old) old->Close();
  c.res.SetHeader("Content-Type", "text/event-stream");
  c.res.SetHeader("Cache-Control", "no-cache");
  c.res.SetHeader("Connection", "keep-alive");
  auto begun = co_await c.res.BeginStream(200);
  if (!begun) bell->Close();
  if (begun) c.res.OnPeerGone([bell] { bell->Close(); });
  enum class End { kNone, kClosed, kReplaced, kGone } end = End::kNone;
  while (end == End::kNone) {
    auto r = co_await bell->Receive();
    std::deque<Session::Event> batch;
    {
      std::lock_guard lk(mu_);
      if (s->closed) {
        end = End::kClosed;
      } else if (s->stream != bell) {
        end = End::kReplaced;
      } else if (!r) {
        end = End::kGone;
        s->stream.reset();
      } else {
        batch.swap(s->events);
        s->ack_queued = false;
      }
    }
    for (const auto& e : batch) {
      const std::string text = "event: " + e.kind + "\ndata: " + e.data + "\n\n";
      // A reader that stops reading does not hold the handler past the write time-out.
      (void)c.res.Conn()->SetWriteDeadline(clock_->Now() + kEventWriteTimeout);
      auto written = co_await c.res.Write(text);
      (void)c.res.Conn()->SetWriteDeadline({});
      if (!written) {
        std::lock_guard lk(mu_);
        if (s->stream == bell) s->stream.reset();
        end = End::kGone;
        break;
      }
    }
  }
  switch (end) {
    case End::kClosed:
      log::Debugln("[RealmServer] events closed realm=%s remote=%s", c.realm, c.remote);
      break;
    case End::kReplaced:
      log::Debugln("[RealmServer] events replaced realm=%s remote=%s", c.realm, c.remote);
      break;
    default:
      log::Debugln("[RealmServer] events disconnected realm=%s remote=%s", c.realm, c.remote);
      break;
  }
}

Task<void> Service::Connect(Call& c) {
  if (!RealmTokenOK(Bearer(c.req))) {
    log::Debugln("[RealmServer] connect unauthorized realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid realm token");
    co_return;
  }
  auto body = (c.body_over ? std::nullopt : DecodeObject(c.req.body, false));
  std::optional<std::vector<std::string>> addrs;
  std::string nonce, obfs;
  if (!body || !ListMember(*body, "addresses", addrs) || !TextMember(*body, "nonce", nonce) ||
      !TextMember(*body, "obfs", obfs)) {
    co_await SendError(c.res, 400, "bad_request", "invalid json");
    co_return;
  }
  std::string e = ValidateAddresses(addrs.value_or(std::vector<std::string>{}));
  if (e.empty()) e = ValidateHexField("nonce", nonce, 32);
  if (e.empty()) e = ValidateHexField("obfs", obfs, 64);
  if (!e.empty()) {
    co_await SendError(c.res, 400, "bad_request", e);
    co_return;
  }
  SessionPtr s;
  std::vector<std::string> registered;
  {
    const auto now = clock_->Now();
    std::lock_guard lk(mu_);
    if (auto it = realms_.find(c.realm);
        it != realms_.end() && !it->second->closed && !(now > it->second->expires)) {
      s = it->second;
      registered = s->addresses;
    }
  }
  if (!s) {
    log::Debugln("[RealmServer] connect realm not found realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 404, "realm_not_found", "realm not registered");
    co_return;
  }
  auto wake = std::make_shared<async::SharedResult<Session::Result>>();
  enum { kOK, kPending, kFull } verdict = kOK;
  {
    std::lock_guard lk(mu_);
    if (s->closed || s->pending.size() >= kMaxPending || s->pending.count(nonce) != 0) {
      verdict = kPending;
    } else {
      jsonw::Writer w;
      w.BeginObject();
      w.Key("addresses").Strings(*addrs);
      w.Key("nonce").String(nonce).Key("obfs").String(obfs).EndObject();
      if (s->Queue({"punch", w.Take()})) {
        s->pending[nonce] = wake;
      } else {
        verdict = kFull;
      }
    }
  }
  if (verdict == kPending) {
    log::Debugln("[RealmServer] connect rate limited (pending) realm=%s remote=%s", c.realm,
                 c.remote);
    co_await SendError(c.res, 503, "rate_limited", "too many in-flight connect attempts");
    co_return;
  }
  if (verdict == kFull) {
    log::Debugln("[RealmServer] connect rate limited realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 503, "rate_limited", "server event buffer full");
    co_return;
  }
  log::Debugln("[RealmServer] connect notified realm=%s clientAddresses=%d serverAddresses=%d "
               "remote=%s",
               c.realm, addrs->size(), registered.size(), c.remote);
  auto ex = co_await asio::this_coro::executor;
  auto timer = clock_->NewTimer(ex);
  timer->AsyncWait(clock_->Now() + kConnectWait, [wake](boost::system::error_code ec) {
    if (!ec) wake->Set({.kind = Session::Outcome::kTimeout});
  });
  auto out = co_await wake->Wait();
  timer->Cancel();
  {
    std::lock_guard lk(mu_);
    if (auto it = s->pending.find(nonce); it != s->pending.end() && it->second == wake) {
      s->pending.erase(it);
    }
  }
  const auto kind = out ? out->kind : Session::Outcome::kCanceled;
  std::vector<std::string> answer;
  if (kind == Session::Outcome::kAnswer) {
    log::Debugln("[RealmServer] connect fresh addresses realm=%s addresses=%d remote=%s", c.realm,
                 out->addresses.size(), c.remote);
    answer = std::move(out->addresses);
  } else if (kind == Session::Outcome::kTimeout) {
    log::Debugln("[RealmServer] connect response timed out realm=%s remote=%s", c.realm, c.remote);
    answer = std::move(registered);
  } else {
    log::Debugln("[RealmServer] connect canceled realm=%s remote=%s", c.realm, c.remote);
    co_await SendError(c.res, 404, "realm_not_found", "realm not registered");
    co_return;
  }
  jsonw::Writer w;
  w.BeginObject();
  w.Key("addresses").Strings(answer);
  w.Key("nonce").String(nonce).Key("obfs").String(obfs).EndObject();
  std::string reply = w.Take();
  co_await SendJSON(c.res, 200, reply);
}

Task<void> Service::ConnectResponse(Call& c, const std::string& nonce) {
  if (auto e = ValidateHexField("nonce", nonce, 32); !e.empty()) {
    co_await SendError(c.res, 400, "bad_request", e);
    co_return;
  }
  auto s = Lookup(Bearer(c.req), c.realm);
  if (!s) {
    log::Debugln("[RealmServer] connect-response unauthorized realm=%s remote=%s", c.realm,
                 c.remote);
    co_await SendError(c.res, 401, "invalid_token", "invalid session token");
    co_return;
  }
  auto body = (c.body_over ? std::nullopt : DecodeObject(c.req.body, false));
  std::optional<std::vector<std::string>> addrs;
  if (!body || !ListMember(*body, "addresses", addrs)) {
    co_await SendError(c.res, 400, "bad_request", "invalid json");
    co_return;
  }
  if (auto e = ValidateAddresses(addrs.value_or(std::vector<std::string>{})); !e.empty()) {
    co_await SendError(c.res, 400, "bad_request", e);
    co_return;
  }
  Session::Wake wake;
  {
    std::lock_guard lk(mu_);
    if (!s->closed) {
      if (auto it = s->pending.find(nonce); it != s->pending.end()) {
        wake = std::move(it->second);
        s->pending.erase(it);
      }
    }
  }
  if (!wake) {
    log::Debugln("[RealmServer] connect-response no pending realm=%s nonce=%s remote=%s", c.realm,
                 nonce, c.remote);
    co_await SendError(c.res, 404, "attempt_not_found", "no pending attempt for nonce");
    co_return;
  }
  const size_t n = addrs->size();
  wake->Set({.kind = Session::Outcome::kAnswer, .addresses = std::move(*addrs)});
  log::Debugln("[RealmServer] connect-response delivered realm=%s addresses=%d remote=%s", c.realm,
               n, c.remote);
  (void)co_await c.res.Send(204, "");
}

Result<ListenerPtr> Listener::New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                  const Hysteria2RealmServer& cfg, constant::TunnelPtr tunnel,
                                  Additions additions) {
  auto service = Service::New(cfg, env.clock);
  if (!service) return Fail(service.error());
  const bool has_cert = !cfg.certificate.empty() && !cfg.private_key.empty();
  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  l->service_ = *service;
  auto* workers = env.workers;
  // Request heads within 10 s, as the API promises; a body within the server's body time-out and
  // idle keep-alive connections closed after its idle time-out, so that no peer holds a
  // connection open for free.
  l->http_ = std::make_shared<hub::route::Server>(
      nullptr, *service, env.clock, [workers] { return workers->Next(); },
      hub::route::ServerOptions{.head_timeout = std::chrono::seconds(10),
                                .max_head_bytes = 16 * 1024});
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-HYSTERIA2-REALM"),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto http = l->http_;
  auto opened = stream::OpenAll(env, lc, stream::TLSAuthServer(cfg, has_cert),
                                stream::SplitListen(cfg.listen), tunnel, additions,
                                "DEFAULT-HYSTERIA2-REALM",
                                [http](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                                       const Additions&) { return http->ServeConn(std::move(conn)); });
  if (!opened) {
    http->Close();
    return Fail(opened.error());
  }
  l->listeners_ = std::move(*opened);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  l->stop_reaper_ = cancel;
  std::weak_ptr<Service> weak = *service;
  runtime::Spawn(
      workers->Next(),
      context::Every(env.clock, ctx, kReapPeriod,
                     [weak]() -> Task<void> {
                       if (auto s = weak.lock()) s->Reap();
                       co_return;
                     }),
      "realm reaper");
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::AddrsOf(listeners_); }

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  if (stop_reaper_) stop_reaper_();
  auto st = stream::CloseAll(listeners_);
  if (http_) http_->Close();
  if (service_) service_->Shutdown();
  return st;
}

}  // namespace orvane::listener::realm
