#include "transport/hysteria2/realm/realm.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <set>

#include "common/bytes/hex.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/hostport.h"
#include "common/netip/netaddr.h"
#include "common/runtime/runtime.h"
#include "log/log.h"

namespace orvane::transport::hysteria2::realm {

namespace json = boost::json;

namespace {

struct Datagram {
  std::vector<uint8_t> bytes;
  netip::AddrPort from;
};
// The next STUN or punch datagram before until; nothing when until came first.
using RecvFn = std::function<Task<Result<std::optional<Datagram>>>(clock::TimePoint until)>;
using SendFn = std::function<Task<Status>(std::span<const uint8_t>, const netip::AddrPort&)>;

template <size_t N>
std::optional<std::array<uint8_t, N>> Unhex(std::string_view s) {
  std::array<uint8_t, N> out{};
  if (!bytes::HexDecodeInto(s, out)) return std::nullopt;
  return out;
}

std::string AddressesJSON(const std::vector<std::string>& addrs, const std::string* nonce = nullptr,
                          const std::string* obfs = nullptr) {
  jsonw::Writer w;
  w.BeginObject().Key("addresses").BeginArray();
  for (const auto& a : addrs) w.String(a);
  w.EndArray();
  if (nonce) w.Key("nonce").String(*nonce);
  if (obfs) w.Key("obfs").String(*obfs);
  w.EndObject();
  return w.Take();
}

// The "addresses" of a JSON answer, each an IP address and port.
std::vector<netip::AddrPort> AddressesOf(const json::object& o) {
  std::vector<netip::AddrPort> out;
  auto it = o.find("addresses");
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& e : it->value().as_array()) {
    if (!e.is_string()) continue;
    if (auto ap = netip::ParseAddrPort(std::string(e.as_string()))) {
      out.push_back(netip::AddrPortFrom(ap->addr().Unmap(), ap->port()));
    }
    if (out.size() >= kMaxAddresses) break;
  }
  return out;
}

std::optional<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

struct HostPort {
  std::string host;
  uint16_t port = 3478;
};

std::optional<HostPort> SplitStun(std::string_view text) {
  HostPort hp;
  if (auto s = netip::SplitHostPort(text)) {
    hp.host = s->host;
    int p = 0;
    if (s->port.empty() || s->port.size() > 5) return std::nullopt;
    for (char c : s->port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p <= 0 || p > 65535) return std::nullopt;
    hp.port = static_cast<uint16_t>(p);
  } else {
    hp.host = std::string(text);
    if (hp.host.size() > 2 && hp.host.front() == '[' && hp.host.back() == ']') {
      hp.host = hp.host.substr(1, hp.host.size() - 2);
    }
  }
  if (hp.host.empty() || hp.host.find_first_of(" /[]") != std::string::npos) return std::nullopt;
  return hp;
}

Task<Result<std::vector<netip::AddrPort>>> StunTargets(const context::Context& ctx,
                                                       const Settings& s) {
  std::vector<netip::AddrPort> out;
  Error last;
  for (const auto& text : s.stun_servers) {
    auto hp = SplitStun(text);
    if (!hp) continue;
    if (auto ip = netip::ParseAddr(hp->host)) {
      out.push_back(netip::AddrPortFrom(ip->Unmap(), hp->port));
      continue;
    }
    if (!s.resolve) {
      last = Errorf("realm: STUN server %s: host names are not resolved here", text);
      continue;
    }
    auto ips = co_await s.resolve(ctx, hp->host);
    if (!ips) {
      last = Errorf("realm: STUN server %s: %w", text, ips.error());
      continue;
    }
    for (const auto& ip : *ips) out.push_back(netip::AddrPortFrom(ip.Unmap(), hp->port));
  }
  if (out.empty()) {
    if (last) co_return Fail(last);
    co_return Fail("realm: no usable STUN server");
  }
  co_return out;
}

// The public addresses of the socket behind send and recv, as the STUN servers see it.
Task<Result<std::vector<std::string>>> Discover(const context::Context& ctx, const Settings& s,
                                                const SendFn& send, const RecvFn& recv) {
  auto targets = co_await StunTargets(ctx, s);
  if (!targets) co_return Fail(targets.error());
  std::vector<StunTxID> ids;
  for (size_t i = 0; i < targets->size(); ++i) ids.push_back(NewStunTxID());
  std::vector<bool> done(targets->size(), false);
  std::vector<std::string> found;
  Error last = Error::New("no answer from the STUN servers");
  for (int t = 0; t < kStunTries; ++t) {
    for (size_t i = 0; i < targets->size(); ++i) {
      if (done[i]) continue;
      const auto req = EncodeBindingRequest(ids[i]);
      (void)co_await send(req, (*targets)[i]);
    }
    const auto until = s.clock->Now() + kStunRetry;
    for (;;) {
      auto d = co_await recv(until);
      if (!d) co_return Fail(d.error());
      if (!d->has_value()) break;
      auto h = ReadStunHeader((*d)->bytes);
      if (!h) continue;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (done[i] || ids[i] != h->id) continue;
        done[i] = true;
        auto mapped = ParseBindingResponse((*d)->bytes, ids[i]);
        if (!mapped) {
          last = mapped.error();
          break;
        }
        const std::string text = mapped->String();
        if (std::find(found.begin(), found.end(), text) == found.end() &&
            found.size() < kMaxAddresses) {
          found.push_back(text);
        }
      }
      if (std::all_of(done.begin(), done.end(), [](bool b) { return b; })) break;
    }
    if (std::all_of(done.begin(), done.end(), [](bool b) { return b; })) break;
  }
  if (found.empty()) co_return Fail(Errorf("realm: STUN discovery failed: %w", last));
  co_return found;
}

// Reads of a socket nobody else reads, with read deadlines: only STUN and punch datagrams.
RecvFn DeadlineReader(net::PacketConn& pc, const clock::ClockPtr& clock) {
  return [&pc, clock](clock::TimePoint until) -> Task<Result<std::optional<Datagram>>> {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      if (clock->Now() >= until) co_return std::optional<Datagram>();
      (void)pc.SetReadDeadline(until);
      auto r = co_await pc.ReadFrom(buf);
      if (!r) {
        if (clock->Now() >= until || Is(r.error(), net::ErrDeadlineExceeded())) {
          co_return std::optional<Datagram>();
        }
        co_return Fail(r.error());
      }
      auto b = std::span<const uint8_t>(buf).first(r->n);
      if (!LooksLikeStun(b) && !LooksLikePunch(b)) continue;
      auto ap = r->addr ? r->addr->GetAddrPort() : std::nullopt;
      if (!ap) continue;
      co_return std::optional<Datagram>(
          Datagram{{b.begin(), b.end()}, netip::AddrPortFrom(ap->addr().Unmap(), ap->port())});
    }
  };
}

Task<Result<int>> SleepFor(clock::ClockPtr clock, clock::Duration d) {
  auto s = co_await clock->SleepUntil(clock->Now() + d);
  if (!s) co_return Fail(s.error());
  co_return 1;
}

// Sleeps d on clock; false when ctx ended first.
Task<bool> Pause(const context::Context& ctx, const clock::ClockPtr& clock, clock::Duration d) {
  auto st = co_await context::Run(ctx, SleepFor(clock, d));
  co_return static_cast<bool>(st) && !ctx.Err();
}

std::string Join(const std::vector<netip::AddrPort>& a) {
  std::string out;
  for (const auto& x : a) {
    if (!out.empty()) out += ", ";
    out += x.String();
  }
  return out;
}

}  // namespace

Status ValidateSettings(const Settings& s) {
  if (!s.api) return Fail("realm: no service");
  if (s.api->Config().realm_id.empty()) return Fail("realm: realm-id is empty");
  if (s.stun_servers.empty()) return Fail("realm: no STUN servers given");
  for (const auto& t : s.stun_servers) {
    if (!SplitStun(t)) return Fail(Errorf("realm: invalid STUN server %q", t));
  }
  if (!s.clock) return Fail("realm: no clock given");
  return Ok();
}

void SharedSocket::SetSide(Side s) {
  std::lock_guard lk(mu_);
  side_ = s ? std::make_shared<const Side>(std::move(s)) : nullptr;
}

Task<Result<net::ReadFromResult>> SharedSocket::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    auto r = co_await next_->ReadFrom(b);
    if (!r) co_return r;
    auto got = std::span<const uint8_t>(b).first(r->n);
    if (!LooksLikeStun(got) && !LooksLikePunch(got)) co_return r;
    std::shared_ptr<const Side> side;
    {
      std::lock_guard lk(mu_);
      side = side_;
    }
    if (!side || !r->addr) continue;
    if (auto ap = r->addr->GetAddrPort()) {
      (*side)(got, netip::AddrPortFrom(ap->addr().Unmap(), ap->port()));
    }
  }
}

Task<Result<size_t>> SharedSocket::WriteRaw(std::span<const uint8_t> b, const netip::AddrPort& to) {
  auto addr = netip::UDPAddrFrom(to);
  co_return co_await next_->WriteTo(b, *addr);
}

Task<Result<netip::AddrPort>> ClientRendezvous(const context::Context& ctx, const Settings& s,
                                               net::PacketConn& pc) {
  struct ClearDeadline {
    net::PacketConn& pc;
    ~ClearDeadline() { (void)pc.SetReadDeadline(net::TimePoint{}); }
  } clear{pc};
  RecvFn recv = DeadlineReader(pc, s.clock);
  SendFn send = [&pc](std::span<const uint8_t> b, const netip::AddrPort& to) -> Task<Status> {
    auto addr = netip::UDPAddrFrom(to);
    auto w = co_await pc.WriteTo(b, *addr);
    if (!w) co_return Fail(w.error());
    co_return Ok();
  };
  auto mine = co_await Discover(ctx, s, send, recv);
  if (!mine) co_return Fail(mine.error());

  PunchNonce nonce{};
  PunchKey key{};
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  const std::string nonce_hex = bytes::HexEncode(nonce), key_hex = bytes::HexEncode(key);
  const std::string body = AddressesJSON(*mine, &nonce_hex, &key_hex);
  const std::string post = "POST", path = "/connect", token = s.api->Config().token;
  std::optional<std::string> payload = body;
  auto a = co_await s.api->Call(ctx, post, path, token, std::move(payload));
  if (!a) co_return Fail(Errorf("realm connect: %w", a.error()));
  if (a->status < 200 || a->status > 299) co_return Fail(ApiError("connect", *a));
  auto o = ParseObject(a->body);
  if (!o) co_return Fail("realm connect: malformed answer");
  const auto servers = AddressesOf(*o);
  if (servers.empty()) co_return Fail("realm connect: the answer names no server address");
  log::Debugln("[Realm] connect realm=%s servers=%s", s.api->Config().realm_id, Join(servers));

  const auto punch = EncodePunch(PunchDirection::kToServer, nonce, key);
  const auto deadline = s.clock->Now() + kPunchTimeout;
  while (s.clock->Now() < deadline) {
    if (auto e = ctx.Err()) co_return Fail(e);
    for (const auto& to : servers) (void)co_await send(punch, to);
    const auto until = std::min(deadline, s.clock->Now() + kPunchInterval);
    for (;;) {
      auto d = co_await recv(until);
      if (!d) co_return Fail(d.error());
      if (!d->has_value()) break;
      if (VerifyPunch((*d)->bytes, PunchDirection::kToClient, nonce, key)) {
        // One more toward the address that answered, so that the server's side is open too.
        (void)co_await send(punch, (*d)->from);
        co_return (*d)->from;
      }
    }
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return Fail(Errorf("realm: hole punching timed out after %ds (server addresses %s)",
                        static_cast<int>(kPunchTimeout.count()), Join(servers)));
}

// The server side.

ServerAgent::ServerAgent(Settings s, std::shared_ptr<SharedSocket> sock)
    : s_(std::move(s)), sock_(std::move(sock)), ex_(sock_->GetExecutor()) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::WithClock(context::Background(), s_.clock));
}

std::shared_ptr<ServerAgent> ServerAgent::Start(Settings s, std::shared_ptr<SharedSocket> sock) {
  auto a = std::shared_ptr<ServerAgent>(new ServerAgent(std::move(s), std::move(sock)));
  std::weak_ptr<ServerAgent> weak = a;
  a->sock_->SetSide([weak](std::span<const uint8_t> b, const netip::AddrPort& from) {
    if (auto self = weak.lock()) self->OnSide(b, from);
  });
  runtime::Spawn(a->ex_, Run(a), "hysteria2 realm");
  return a;
}

ServerAgent::~ServerAgent() { Close(); }

bool ServerAgent::Registered() const {
  std::lock_guard lk(mu_);
  return !session_.empty();
}

size_t ServerAgent::Punches() const {
  std::lock_guard lk(mu_);
  return punches_;
}

void ServerAgent::Close() {
  std::string session;
  EventStreamPtr current;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    session = std::move(session_);
    session_.clear();
    if (stream_) current = *stream_;
    for (auto& [id, ch] : stun_) ch->Close();
    stun_.clear();
  }
  sock_->SetSide(nullptr);
  if (cancel_) cancel_();
  if (current) current->Close();
  if (session.empty()) return;
  // Deregistering is a courtesy: the session ends at the service within a minute anyway.
  auto api = s_.api;
  auto clock = s_.clock;
  runtime::Spawn(
      ex_,
      [api, clock, session]() -> Task<void> {
        auto [ctx, cancel] = context::WithTimeout(
            context::WithClock(context::Background(), clock), std::chrono::seconds(3));
        const std::string del = "DELETE", none;
        auto call = api->Call(ctx, del, none, session, std::optional<std::string>());
        (void)co_await context::Run(ctx, std::move(call));
        cancel();
      },
      "hysteria2 realm deregister");
}

void ServerAgent::SendRaw(std::vector<uint8_t> b, netip::AddrPort to) {
  auto sock = sock_;
  runtime::Spawn(
      ex_,
      [sock, b = std::move(b), to]() -> Task<void> { (void)co_await sock->WriteRaw(b, to); },
      "hysteria2 realm send");
}

void ServerAgent::OnSide(std::span<const uint8_t> b, const netip::AddrPort& from) {
  if (LooksLikeStun(b)) {
    auto h = ReadStunHeader(b);
    if (!h) return;
    std::lock_guard lk(mu_);
    auto it = stun_.find(h->id);
    if (it == stun_.end()) return;
    auto mapped = ParseBindingResponse(b, h->id);
    if (mapped) (void)it->second->TrySend(*mapped);
    return;
  }
  auto nonce = PunchNonceOf(b, PunchDirection::kToServer);
  if (!nonce) return;
  PunchKey key{};
  {
    std::lock_guard lk(mu_);
    auto it = attempts_.find(*nonce);
    if (it == attempts_.end() || s_.clock->Now() > it->second.until) return;
    key = it->second.key;
    if (!VerifyPunch(b, PunchDirection::kToServer, *nonce, key)) return;
    if (!it->second.answered) ++punches_;
    it->second.answered = true;
  }
  SendRaw(EncodePunch(PunchDirection::kToClient, *nonce, key), from);
}

Task<Result<std::vector<std::string>>> ServerAgent::Discover(const context::Context& ctx) {
  // Answers reach the channel of their transaction through OnSide.
  std::vector<StunTxID> mine;
  auto ch = std::make_shared<async::Channel<Datagram>>(16);
  SendFn send = [this, &mine, ch](std::span<const uint8_t> b,
                                  const netip::AddrPort& to) -> Task<Status> {
    auto h = ReadStunHeader(b);
    if (h) {
      auto relay = std::make_shared<async::Channel<netip::AddrPort>>(4);
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(net::ErrClosed());
        stun_[h->id] = relay;
      }
      mine.push_back(h->id);
      // The mapped address comes back re-encoded as an answer to the same transaction, so the
      // common reader below handles both sides alike.
      const StunTxID id = h->id;
      runtime::Spawn(
          ex_,
          [relay, ch, id]() -> Task<void> {
            for (;;) {
              auto m = co_await relay->Receive();
              if (!m) co_return;
              (void)ch->TrySend(Datagram{EncodeBindingSuccess(id, *m), {}});
            }
          },
          "hysteria2 realm stun");
    }
    auto w = co_await sock_->WriteRaw(b, to);
    if (!w) co_return Fail(w.error());
    co_return Ok();
  };
  RecvFn recv = [ch, ctx](clock::TimePoint until) -> Task<Result<std::optional<Datagram>>> {
    auto [dctx, cancel] = context::WithDeadline(ctx, until);
    auto d = co_await context::Run(dctx, ch->Receive());
    cancel();
    if (d) co_return std::optional<Datagram>(std::move(*d));
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return std::optional<Datagram>();
  };
  auto r = co_await realm::Discover(ctx, s_, send, recv);
  {
    std::lock_guard lk(mu_);
    for (const auto& id : mine) {
      if (auto it = stun_.find(id); it != stun_.end()) {
        it->second->Close();
        stun_.erase(it);
      }
    }
  }
  ch->Close();
  co_return r;
}

Task<void> ServerAgent::PunchTask(std::shared_ptr<ServerAgent> self, PunchNonce nonce) {
  for (;;) {
    std::vector<netip::AddrPort> to;
    PunchKey key{};
    clock::TimePoint until{};
    {
      std::lock_guard lk(self->mu_);
      auto it = self->attempts_.find(nonce);
      if (self->closed_ || it == self->attempts_.end()) co_return;
      if (it->second.answered || self->s_.clock->Now() > it->second.until) break;
      to = it->second.client;
      key = it->second.key;
      until = it->second.until;
    }
    const auto punch = EncodePunch(PunchDirection::kToClient, nonce, key);
    for (const auto& a : to) (void)co_await self->sock_->WriteRaw(punch, a);
    const auto next = std::min(until, self->s_.clock->Now() + kPunchInterval);
    if (!co_await Pause(self->ctx_, self->s_.clock, next - self->s_.clock->Now())) co_return;
  }
  // An answered attempt stays a while for the client's repeated punches, then goes.
  std::lock_guard lk(self->mu_);
  auto it = self->attempts_.find(nonce);
  if (it != self->attempts_.end() && !it->second.answered) {
    log::Debugln("[Realm] punch timed out realm=%s clients=%s", self->s_.api->Config().realm_id,
                 Join(it->second.client));
  }
}

Task<void> ServerAgent::HandlePunch(const context::Context& ctx, const std::string& session,
                                    const std::string& data) {
  auto o = ParseObject(data);
  if (!o) co_return;
  std::string nonce_hex, key_hex;
  if (auto it = o->find("nonce"); it != o->end() && it->value().is_string()) {
    nonce_hex = std::string(it->value().as_string());
  }
  if (auto it = o->find("obfs"); it != o->end() && it->value().is_string()) {
    key_hex = std::string(it->value().as_string());
  }
  auto nonce = Unhex<16>(nonce_hex);
  auto key = Unhex<32>(key_hex);
  auto client = AddressesOf(*o);
  if (!nonce || !key || client.empty()) {
    log::Warnln("[Realm] malformed punch event realm=%s", s_.api->Config().realm_id);
    co_return;
  }
  const auto now = s_.clock->Now();
  {
    std::lock_guard lk(mu_);
    // Attempts of the past are dropped as new ones come.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      if (now > it->second.until + kPunchTimeout) {
        it = attempts_.erase(it);
      } else {
        ++it;
      }
    }
    if (attempts_.size() >= 64) co_return;
    attempts_[*nonce] = Attempt{*key, client, now + kPunchTimeout, false};
  }
  runtime::Spawn(ex_, PunchTask(shared_from_this(), *nonce), "hysteria2 realm punch");
  auto fresh = co_await Discover(ctx);
  if (!fresh) {
    log::Warnln("[Realm] %s", fresh.error().Text());
    co_return;  // the service answers the client with the registered addresses
  }
  const std::string body = AddressesJSON(*fresh);
  const std::string post = "POST", path = "/connects/" + nonce_hex;
  std::optional<std::string> payload = body;
  auto a = co_await s_.api->Call(ctx, post, path, session, std::move(payload));
  if (!a) {
    log::Warnln("[Realm] connect response realm=%s: %s", s_.api->Config().realm_id,
                a.error().Text());
  } else if (a->status < 200 || a->status > 299) {
    log::Debugln("[Realm] %s", ApiError("connect response", *a).Text());
  }
}

Task<void> ServerAgent::Heartbeats(std::shared_ptr<ServerAgent> self, context::Context ctx,
                                   std::string session, std::shared_ptr<std::atomic<int>> verdict,
                                   std::shared_ptr<EventStreamPtr> stream) {
  for (;;) {
    if (!co_await Pause(ctx, self->s_.clock, kHeartbeatPeriod)) co_return;
    const std::string post = "POST", path = "/heartbeat";
    auto call = self->s_.api->Call(ctx, post, path, session, std::optional<std::string>());
    auto a = co_await context::Run(ctx, std::move(call));
    if (ctx.Err()) co_return;
    if (!a) {
      log::Warnln("[Realm] heartbeat realm=%s: %s", self->s_.api->Config().realm_id,
                  a.error().Text());
      continue;
    }
    if (a->status >= 200 && a->status <= 299) continue;
    log::Warnln("[Realm] %s", ApiError("heartbeat", *a).Text());
    if (a->status == 401 || a->status == 404 || a->status == 400) {
      verdict->store(a->status == 400 ? 2 : 1);
      EventStreamPtr current;
      {
        std::lock_guard lk(self->mu_);
        current = *stream;
      }
      if (current) current->Close();
      co_return;
    }
  }
}

Task<void> ServerAgent::Run(std::shared_ptr<ServerAgent> self) {
  const context::Context& ctx = self->ctx_;
  const std::string realm_id = self->s_.api->Config().realm_id;
  const clock::ClockPtr clock = self->s_.clock;
  while (!ctx.Err()) {
    auto addrs = co_await self->Discover(ctx);
    if (ctx.Err()) co_return;
    if (!addrs) {
      log::Warnln("[Realm] %s", addrs.error().Text());
      if (!co_await Pause(ctx, clock, kRegisterRetry)) co_return;
      continue;
    }
    const std::string post = "POST", root, token = self->s_.api->Config().token;
    auto call = self->s_.api->Call(ctx, post, root, token, AddressesJSON(*addrs));
    auto reg = co_await context::Run(ctx, std::move(call));
    if (ctx.Err()) co_return;
    if (!reg || reg->status < 200 || reg->status > 299) {
      log::Errorln("[Realm] %s", reg ? ApiError("register", *reg).Text()
                                     : "realm register: " + reg.error().Text());
      if (!co_await Pause(ctx, clock, kRegisterRetry)) co_return;
      continue;
    }
    std::string session;
    if (auto o = ParseObject(reg->body)) {
      if (auto it = o->find("session_id"); it != o->end() && it->value().is_string()) {
        session = std::string(it->value().as_string());
      }
    }
    if (session.empty()) {
      log::Errorln("[Realm] realm register: malformed answer");
      if (!co_await Pause(ctx, clock, kRegisterRetry)) co_return;
      continue;
    }
    log::Infoln("[Realm] registered realm=%s addresses=%d", realm_id, addrs->size());
    auto stream = std::make_shared<EventStreamPtr>();
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      self->session_ = session;
      self->stream_ = stream;
    }
    auto [sctx, scancel] = context::WithCancel(ctx);
    auto verdict = std::make_shared<std::atomic<int>>(0);
    runtime::Spawn(self->ex_, Heartbeats(self, sctx, session, verdict, stream),
                   "hysteria2 realm heartbeat");
    while (!ctx.Err() && verdict->load() == 0) {
      auto open = self->s_.api->Events(ctx, session);
      auto es = co_await context::Run(ctx, std::move(open));
      if (ctx.Err()) break;
      if (!es) {
        log::Warnln("[Realm] %s", es.error().Text());
        if (es.error().Text().find("(401") != std::string::npos) verdict->store(1);
        if (!co_await Pause(ctx, clock, kRetryDelay)) break;
        continue;
      }
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) {
          (*es)->Close();
          break;
        }
        *stream = *es;
      }
      for (;;) {
        auto e = co_await (*es)->Next();
        if (!e) break;
        if (e->kind == "punch") co_await self->HandlePunch(ctx, session, e->data);
      }
      (*es)->Close();
      if (verdict->load() != 0 || ctx.Err()) break;
      if (!co_await Pause(ctx, clock, kRetryDelay)) break;
    }
    scancel();
    {
      std::lock_guard lk(self->mu_);
      if (self->session_ == session) self->session_.clear();
    }
    if (ctx.Err()) co_return;
    if (verdict->load() == 2) {
      log::Errorln("[Realm] the service refused this client's heartbeat; realm=%s stops",
                   realm_id);
      co_return;
    }
  }
}

}  // namespace orvane::transport::hysteria2::realm
