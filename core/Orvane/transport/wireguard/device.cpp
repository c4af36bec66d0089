#include "transport/wireguard/device.h"

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>

#include "common/runtime/runtime.h"

namespace orvane::transport::wireguard {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxStaged = 128;
constexpr size_t kMaxQueued = 4096;
constexpr auto kTick = 100ms;

AddrPort Unmapped(const AddrPort& a) { return AddrPort(a.addr().Unmap(), a.port()); }

std::optional<netip::Addr> Destination(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return netip::AddrFromSlice(p.subspan(16, 4));
  if ((p[0] >> 4) == 6 && p.size() >= 40) return netip::AddrFromSlice(p.subspan(24, 16));
  return std::nullopt;
}
std::optional<netip::Addr> Source(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return netip::AddrFromSlice(p.subspan(12, 4));
  if ((p[0] >> 4) == 6 && p.size() >= 40) return netip::AddrFromSlice(p.subspan(8, 16));
  return std::nullopt;
}

bool ParseBool(std::string_view v) { return v == "true"; }

std::optional<int64_t> ParseInt(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string KeyHex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::optional<Key> ParseKeyHex(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Key k;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int h = nib(s[2 * i]), l = nib(s[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    k[i] = uint8_t(h << 4 | l);
  }
  return k;
}

// ---- binding ----

PacketConnBind::PacketConnBind(Options o) : opts_(std::move(o)) {}

void PacketConnBind::SetConnectAddr(const AddrPort& a) {
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    if (connect_ && *connect_ == a) return;
    connect_ = a;
    if (opts_.connected) old = std::move(conn_);
  }
  if (old) (void)old->Close();
}

std::optional<AddrPort> PacketConnBind::ConnectAddr() const {
  std::lock_guard lk(mu_);
  return connect_;
}

void PacketConnBind::SetReserved(const AddrPort& endpoint, std::array<uint8_t, 3> r) {
  std::lock_guard lk(mu_);
  reserved_[endpoint] = r;
}

void PacketConnBind::ClearReserved() {
  std::lock_guard lk(mu_);
  reserved_.clear();
}

bool PacketConnBind::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PacketConnBind::Close() {
  net::PacketConnPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) (void)c->Close();
}

Task<Result<net::PacketConnPtr>> PacketConnBind::Conn() {
  auto self = shared_from_this();
  AddrPort remote(netip::MustParseAddr("0.0.0.0"), 0);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed());
      if (conn_) co_return conn_;
      if (!opening_) {
        if (opts_.connected) {
          if (!connect_) co_return Fail(Error::New("no endpoint to connect to"));
          remote = *connect_;
        }
        opening_ = true;
        break;
      }
    }
    (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 5ms);
  }
  auto c = co_await opts_.open(remote);
  std::lock_guard lk(mu_);
  opening_ = false;
  if (!c) co_return Fail(Errorf("connect to server: %w", c.error()));
  if (closed_ || (opts_.connected && connect_ && *connect_ != remote)) {
    (void)(*c)->Close();
    if (closed_) co_return Fail(net::ErrClosed());
    co_return Fail(Error::New("connect address changed"));
  }
  conn_ = *c;
  co_return conn_;
}

Task<Status> PacketConnBind::Send(std::span<const uint8_t> d, const AddrPort& endpoint) {
  auto c = co_await Conn();
  if (!c) co_return Fail(c.error());
  AddrPort to = endpoint;
  {
    std::lock_guard lk(mu_);
    if (opts_.connected && connect_) to = *connect_;
    out_.assign(d.begin(), d.end());
    if (opts_.parse_reserved && out_.size() > 3) {
      auto it = reserved_.find(to);
      const auto& r = it != reserved_.end() ? it->second : opts_.reserved;
      std::memcpy(out_.data() + 1, r.data(), 3);
    }
  }
  auto n = co_await (*c)->WriteTo(out_, *netip::UDPAddrFrom(to));
  if (!n) co_return Fail(n.error());
  co_return Ok();
}

Task<Result<std::pair<size_t, AddrPort>>> PacketConnBind::Receive(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await Conn();
    if (!c) {
      if (Closed()) co_return Fail(c.error());
      if (opts_.on_error) opts_.on_error(c.error());
      (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 200ms);
      continue;
    }
    auto r = co_await (*c)->ReadFrom(b);
    if (!r) {
      if (Closed()) co_return Fail(r.error());
      {
        std::lock_guard lk(mu_);
        if (conn_ == *c) {
          // A socket error: reported, and the socket is kept unless it was closed under us.
          if (opts_.on_error) opts_.on_error(Errorf("read packet: %w", r.error()));
          if (Is(r.error(), net::ErrClosed())) conn_.reset();
        }
      }
      (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 20ms);
      continue;
    }
    std::optional<AddrPort> from = r->addr ? r->addr->GetAddrPort() : std::nullopt;
    if (!from) continue;
    if (opts_.parse_reserved && r->n > 3) b[1] = b[2] = b[3] = 0;
    co_return std::pair{r->n, Unmapped(*from)};
  }
}

// ---- device ----

Device::Device(DeviceOptions o) : opts_(std::move(o)), out_ev_(std::make_unique<net::Event>(opts_.ex)) {}

Device::~Device() = default;

Result<std::shared_ptr<Device>> Device::New(DeviceOptions o) {
  if (!o.clock) return Fail("wireguard device: no clock given");
  if (!o.bind || !o.stack) return Fail("wireguard device: needs a binding and a stack");
  auto d = std::shared_ptr<Device>(new Device(std::move(o)));
  std::weak_ptr<Device> weak = d;
  d->opts_.stack->SetOutput([weak](std::span<const uint8_t> p) {
    if (auto self = weak.lock()) self->OnOutgoing(p);
  });
  return d;
}

Key Device::PublicKeyOf() const {
  std::lock_guard lk(mu_);
  return self_.public_key;
}

std::optional<Device::PeerStats> Device::Stats(const Key& pub) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(pub);
  if (it == peers_.end()) return std::nullopt;
  auto s = it->second->stats;
  s.endpoint = it->second->endpoint;
  return s;
}

Device::Peer* Device::FindPeer(const Key& pub) {
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second.get();
}

Status Device::IpcSet(std::string_view text) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(net::ErrClosed());
  const Obfuscation before = obf_;
  Peer* peer = nullptr;
  bool in_peer = false, skip = false, created = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("failed to parse line %q", std::string(line)));
    if (auto s = SetLine(line.substr(0, eq), line.substr(eq + 1), peer, in_peer, skip, created); !s) {
      obf_ = before;
      return s;
    }
  }
  if (auto s = obf_.Validate(); !s) {
    obf_ = before;
    return s;
  }
  return Ok();
}

Status Device::SetLine(std::string_view key, std::string_view value, Peer*& peer, bool& in_peer,
                       bool& skip, bool& created) {
  const std::string k(key), v(value);
  if (key == "public_key") {
    auto pub = ParseKeyHex(value);
    if (!pub) return Fail(Errorf("failed to get peer by public key: invalid key %q", v));
    peer = FindPeer(*pub);
    skip = false;
    in_peer = true;
    created = !peer;
    if (!peer) {
      auto p = std::make_unique<Peer>(&self_, RemoteStatic::From(*pub));
      peer = p.get();
      peers_[*pub] = std::move(p);
    }
    return Ok();
  }
  if (!in_peer) {  // device keys
    if (key == "private_key") {
      auto priv = ParseKeyHex(value);
      if (!priv) return Fail(Errorf("failed to set private_key: invalid key %q", v));
      self_ = Identity::From(*priv);
      have_key_ = true;
      // Peers keep pointing at self_; their derived state does not depend on the private key.
      return Ok();
    }
    if (key == "listen_port" || key == "fwmark") {
      if (!ParseInt(value)) return Fail(Errorf("failed to parse %s: %q", k, v));
      return Ok();
    }
    if (key == "replace_peers") {
      if (ParseBool(value)) {
        peers_.clear();
        index_.clear();
      }
      return Ok();
    }
    if (auto r = obf_.Set(opts_.engine, key, value)) {
      if (!*r) return Fail(Errorf("failed to set %s: %w", k, r->error()));
      return Ok();
    }
    return Fail(Errorf("invalid UAPI device key: %s", k));
  }
  if (skip) return Ok();
  if (key == "update_only") {
    // Only an update of a peer that exists: one this text has just made is dropped again.
    if (ParseBool(value) && created) {
      peers_.erase(peer->hs.Remote().public_key);
      peer = nullptr;
      skip = true;
    }
    return Ok();
  }
  if (key == "remove") {
    if (ParseBool(value)) {
      for (auto it = index_.begin(); it != index_.end();) {
        it = it->second == peer ? index_.erase(it) : std::next(it);
      }
      peers_.erase(peer->hs.Remote().public_key);
      peer = nullptr;
      skip = true;
    }
    return Ok();
  }
  if (key == "preshared_key") {
    auto psk = ParseKeyHex(value);
    if (!psk) return Fail(Errorf("failed to set preshared key: invalid key %q", v));
    peer->psk = *psk;
    peer->hs.SetPresharedKey(*psk);
    return Ok();
  }
  if (key == "endpoint") {
    auto ap = netip::ParseAddrPort(value);
    if (!ap) return Fail(Errorf("failed to set endpoint %s: %w", v, ap.error()));
    peer->endpoint = Unmapped(*ap);
    return Ok();
  }
  if (key == "persistent_keepalive_interval") {
    auto n = ParseInt(value);
    if (!n || *n < 0 || *n > 65535) return Fail(Errorf("failed to set persistent keepalive interval: %q", v));
    peer->keepalive = int(*n);
    return Ok();
  }
  if (key == "replace_allowed_ips") {
    if (ParseBool(value)) peer->allowed.clear();
    return Ok();
  }
  if (key == "allowed_ip") {
    auto p = netip::ParsePrefix(value);
    if (!p) return Fail(Errorf("failed to set allowed ip: %w", p.error()));
    peer->allowed.push_back(*p);
    return Ok();
  }
  if (key == "protocol_version") {
    if (value != "1") return Fail(Errorf("invalid protocol version: %s", v));
    return Ok();
  }
  return Fail(Errorf("invalid UAPI peer key: %s", k));
}

void Device::Up() {
  {
    std::lock_guard lk(mu_);
    if (up_ || closed_) return;
    up_ = true;
  }
  auto self = shared_from_this();
  runtime::Spawn(opts_.ex, [self]() { return self->ReadLoop(); }, "wireguard read");
  runtime::Spawn(opts_.ex, [self]() { return self->WriteLoop(); }, "wireguard write");
  runtime::Spawn(opts_.ex, [self]() { return self->TickLoop(); }, "wireguard timers");
}

Status Device::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    outq_.clear();
  }
  opts_.bind->Close();
  (void)opts_.stack->Close();
  auto self = shared_from_this();
  boost::asio::post(opts_.ex, [self] { self->out_ev_->Notify(); });
  return Ok();
}

void Device::Wake() {
  // Called on the executor (stack output, reader, ticker); IpcSet does not send.
  out_ev_->Notify();
}

uint32_t Device::NewIndex(Peer* p) {
  for (;;) {
    uint32_t i;
    RandomBytes(reinterpret_cast<uint8_t*>(&i), sizeof i);
    if (i != 0 && !index_.count(i)) {
      index_[i] = p;
      return i;
    }
  }
}

void Device::DropKeypair(std::optional<Keypair>& kp) {
  if (!kp) return;
  index_.erase(kp->local_index);
  kp.reset();
}

void Device::Adopt(Keypair& kp) const {
  if (obf_.rekey_after_time) kp.rekey_after = std::chrono::seconds(obf_.rekey_after_time->Draw());
  if (obf_.reject_after_time) kp.reject_after = std::chrono::seconds(obf_.reject_after_time->Draw());
}

clock::Duration Device::KeepaliveTimeout() const {
  return obf_.keepalive_timeout ? clock::Duration(std::chrono::seconds(obf_.keepalive_timeout->Draw()))
                                : clock::Duration(kKeepaliveTimeout);
}

clock::Duration Device::RekeyTimeout() const {
  return obf_.rekey_timeout ? clock::Duration(std::chrono::seconds(obf_.rekey_timeout->Draw()))
                            : clock::Duration(kRekeyTimeout);
}

bool Device::Usable(const Keypair& kp) const {
  return opts_.clock->Now() - kp.created < kp.reject_after &&
         kp.send_counter < ReplayWindow::kRejectAfterMessages;
}

Device::Peer* Device::Route(std::span<const uint8_t> packet) {
  auto dst = Destination(packet);
  if (!dst) return nullptr;
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& [_, p] : peers_) {
    for (const auto& pre : p->allowed) {
      if (pre.Bits() > best_bits && pre.Contains(*dst)) {
        best = p.get();
        best_bits = pre.Bits();
      }
    }
  }
  return best;
}

void Device::SendToPeer(Peer& p, std::vector<uint8_t> d) {
  if (!p.endpoint || outq_.size() >= kMaxQueued) return;
  p.stats.tx_bytes += d.size();
  outq_.push_back({std::move(d), *p.endpoint});
}

void Device::Initiate(Peer& p, bool retry) {
  const auto now = opts_.clock->Now();
  if (!have_key_ || !p.endpoint) return;
  if (p.in_flight && !retry) return;
  if (!p.in_flight) {
    p.handshake_started = now;
    p.attempts = 0;
    p.max_attempts = obf_.max_handshake_attempts ? obf_.max_handshake_attempts->Draw() : 0;
  }
  if (p.hs.pending_index) index_.erase(p.hs.pending_index);
  uint32_t idx = NewIndex(&p);
  const auto wall = opts_.clock->WallNow();
  auto m = p.hs.CreateInitiation(idx, wall, now, obf_.TypeWord(kInitiation));
  p.in_flight = true;
  p.attempts++;
  p.handshake_sent = now;
  uint16_t jitter;
  RandomBytes(reinterpret_cast<uint8_t*>(&jitter), sizeof jitter);
  p.retry_at = now + RekeyTimeout() + std::chrono::milliseconds(jitter % 334);
  p.last_sent = now;
  if (obf_.Active()) {
    for (auto& d : obf_.Preamble(wall)) SendToPeer(p, std::move(d));
    SendToPeer(p, obf_.WrapHandshake(kInitiation, m));
  } else {
    SendToPeer(p, std::vector<uint8_t>(m.begin(), m.end()));
  }
  if (opts_.log_verbose) opts_.log_verbose("sending handshake initiation");
}

void Device::SendData(Peer& p, std::span<const uint8_t> packet) {
  const auto now = opts_.clock->Now();
  if (!p.current || !Usable(*p.current)) {
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    Initiate(p);
    return;
  }
  auto& kp = *p.current;
  if (!obf_.Active()) {
    std::vector<uint8_t> out(SealedSize(packet.size()));
    SealTransport(kp, packet, out.data());
    SendToPeer(p, std::move(out));
  } else {
    // Keep-alives stay empty: the receiver tells them by their length.
    const size_t extra = packet.empty() ? 0 : obf_.ContentPadding();
    const size_t pad = obf_.Padding(kTransport);
    std::vector<uint8_t> out(pad + SealedSize(packet.size() + extra));
    SealTransport(kp, packet, out.data() + pad, extra);
    obf_.FinishTransport(out);
    SendToPeer(p, std::move(out));
  }
  p.last_sent = now;
  p.keepalive_due.reset();
  if (!packet.empty() && !p.answer_due) p.answer_due = now + KeepaliveTimeout() + RekeyTimeout();
  if (kp.initiator && (now - kp.created >= kp.rekey_after || kp.send_counter > kRekeyAfterMessages))
    Initiate(p);
}

void Device::Flush(Peer& p) {
  if (p.staged.empty()) {
    SendData(p, {});  // a keep-alive confirms the session to the responder
    return;
  }
  auto staged = std::move(p.staged);
  p.staged.clear();
  for (auto& s : staged) SendData(p, s);
}

void Device::OnOutgoing(std::span<const uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    Peer* p = Route(packet);
    if (!p) return;
    SendData(*p, packet);
  }
  Wake();
}

void Device::OnDatagram(std::span<uint8_t> d, const AddrPort& from,
                        std::vector<std::vector<uint8_t>>& to_stack) {
  std::optional<MessageView> v;
  if (obf_.Active()) {
    auto u = obf_.Unwrap(d);
    if (!u) return;
    d = u->msg;
    v = ReadMessageAs(u->type, d);
  } else {
    v = ReadMessage(d);
  }
  if (!v) return;
  const auto now = opts_.clock->Now();
  switch (v->type) {
    case kInitiation: {
      if (!have_key_ || !CheckMac1(self_, d)) return;
      auto in = Handshake::ConsumeInitiation(self_, d);
      if (!in) return;
      Peer* p = FindPeer(in->remote_static);
      if (!p) return;
      if (std::memcmp(in->timestamp.data(), p->hs.last_timestamp.data(), 12) <= 0) return;  // replay
      uint32_t idx = NewIndex(p);
      auto r = p->hs.CreateResponse(*in, idx, now, obf_.TypeWord(kResponse));
      if (!r) {
        index_.erase(idx);
        return;
      }
      p->hs.last_timestamp = in->timestamp;
      DropKeypair(p->next);
      Adopt(r->second);
      p->next = r->second;
      p->endpoint = from;
      p->last_received = now;
      p->last_sent = now;
      if (obf_.Active()) SendToPeer(*p, obf_.WrapHandshake(kResponse, r->first));
      else SendToPeer(*p, std::vector<uint8_t>(r->first.begin(), r->first.end()));
      return;
    }
    case kResponse: {
      if (!have_key_ || !CheckMac1(self_, d)) return;
      auto it = index_.find(v->receiver);
      if (it == index_.end()) return;
      Peer& p = *it->second;
      if (p.hs.pending_index != v->receiver) return;
      auto kp = p.hs.ConsumeResponse(d, now);
      if (!kp) return;
      Adopt(*kp);
      DropKeypair(p.next);
      DropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(*kp);
      p.in_flight = false;
      p.rekey_requested = false;
      p.endpoint = from;
      p.last_received = now;
      p.stats.handshakes++;
      p.stats.last_handshake = now;
      if (opts_.log_verbose) opts_.log_verbose("received handshake response");
      Flush(p);
      return;
    }
    case kCookieReply: {
      if (obf_.CookiesDisabled()) return;
      auto it = index_.find(v->receiver);
      if (it == index_.end()) return;
      it->second->hs.ConsumeCookieReply(d, now);
      return;
    }
    case kTransport: {
      auto it = index_.find(v->receiver);
      if (it == index_.end()) return;
      Peer& p = *it->second;
      std::optional<Keypair>* slot = nullptr;
      for (auto* s : {&p.current, &p.next, &p.previous})
        if (*s && (*s)->local_index == v->receiver) slot = s;
      if (!slot) return;
      Keypair& kp = **slot;
      if (now - kp.created >= kp.reject_after || !kp.replay.Check(v->counter)) return;
      uint8_t* body = d.data() + kTransportHeaderSize;
      auto n = OpenTransport(kp, d, body);
      if (!n || !kp.replay.Update(v->counter)) return;
      if (slot == &p.next) {  // the initiator used the new session: it is confirmed
        DropKeypair(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        p.next.reset();
        p.stats.handshakes++;
        p.stats.last_handshake = now;
      }
      p.endpoint = from;
      p.last_received = now;
      p.answer_due.reset();
      p.stats.rx_bytes += d.size();
      Keypair& cur = p.current ? *p.current : kp;
      if (cur.initiator && !p.rekey_requested &&
          now - cur.created >= cur.reject_after - KeepaliveTimeout() - RekeyTimeout()) {
        p.rekey_requested = true;
        Initiate(p);
      }
      if (*n == 0) return;  // keep-alive
      if (!p.keepalive_due) p.keepalive_due = now + KeepaliveTimeout();
      std::span<const uint8_t> packet(body, *n);
      // The packet's own length (the padding is not part of it).
      size_t len = 0;
      if ((body[0] >> 4) == 4 && *n >= 20) len = size_t(body[2]) << 8 | body[3];
      else if ((body[0] >> 4) == 6 && *n >= 40) len = 40 + (size_t(body[4]) << 8 | body[5]);
      if (len == 0 || len > *n) return;
      packet = packet.first(len);
      auto src = Source(packet);
      if (!src) return;
      bool allowed = false;
      for (const auto& pre : p.allowed) allowed = allowed || pre.Contains(*src);
      if (!allowed) return;
      to_stack.emplace_back(packet.begin(), packet.end());
      return;
    }
  }
}

void Device::Tick() {
  const auto now = opts_.clock->Now();
  for (auto& [_, pp] : peers_) {
    Peer& p = *pp;
    if (p.in_flight && now >= p.retry_at) {
      const bool exhausted = p.max_attempts ? p.attempts >= p.max_attempts
                                            : now - p.handshake_started >= kRekeyAttemptTime;
      if (exhausted) {
        p.in_flight = false;
        p.staged.clear();
        if (p.hs.pending_index) index_.erase(p.hs.pending_index);
        p.hs.pending_index = 0;
      } else {
        Initiate(p, true);
      }
    }
    if (p.keepalive_due && now >= *p.keepalive_due) {
      p.keepalive_due.reset();
      if (p.current && Usable(*p.current)) SendData(p, {});
    }
    if (p.keepalive > 0 && now - p.last_sent >= std::chrono::seconds(p.keepalive)) SendData(p, {});
    if (p.answer_due && now >= *p.answer_due) {
      p.answer_due.reset();
      Initiate(p);
    }
    for (auto* s : {&p.current, &p.previous, &p.next})
      if (*s && now - (*s)->created >= 3 * (*s)->reject_after) DropKeypair(*s);
  }
}

Task<void> Device::ReadLoop() {
  std::vector<uint8_t> buf(65536);
  std::vector<std::vector<uint8_t>> to_stack;
  for (;;) {
    auto r = co_await opts_.bind->Receive(buf);
    if (!r) co_return;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      OnDatagram(std::span<uint8_t>(buf.data(), r->first), r->second, to_stack);
    }
    for (auto& p : to_stack) opts_.stack->Input(p);
    to_stack.clear();
    Wake();
  }
}

Task<void> Device::WriteLoop() {
  for (;;) {
    std::optional<Outgoing> o;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      if (!outq_.empty()) {
        o = std::move(outq_.front());
        outq_.pop_front();
      }
    }
    if (!o) {
      co_await out_ev_->Wait();
      continue;
    }
    auto s = co_await opts_.bind->Send(o->data, o->to);
    if (!s && opts_.log_error) opts_.log_error(s.error().Text());
  }
}

Task<void> Device::TickLoop() {
  for (;;) {
    (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + kTick);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      Tick();
    }
    Wake();
  }
}

}  // namespace orvane::transport::wireguard
