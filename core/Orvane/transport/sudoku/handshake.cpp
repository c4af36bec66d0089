#include "transport/sudoku/handshake.h"

#include <cstring>

#include "common/runtime/runtime.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

namespace orvane::transport::sudoku {

namespace {

constexpr size_t kMaxCandidates = 255;
constexpr size_t kProbeChunk = 4096;
constexpr size_t kProbeLimit = 65536;

// Bytes in memory as a connection: reads give them and then end of stream; writes fail.
class ReadOnlyConn final : public net::Conn {
 public:
  ReadOnlyConn(net::Executor ex, std::span<const uint8_t> b) : ex_(std::move(ex)), b_(b.begin(), b.end()) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ >= b_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min(b.size(), b_.size() - off_);
    std::memcpy(b.data(), b_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override { co_return Fail(net::ErrClosedPipe()); }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  net::Executor ex_;
  std::vector<uint8_t> b_;
  size_t off_ = 0;
};

// A byte sink over a connection's Write.
class ConnSink final : public obfs::ByteSink {
 public:
  explicit ConnSink(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }

 private:
  ConnPtr c_;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::span<const uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool IsEndOfData(const Error& e) { return Is(e, net::ErrEOF()) || Is(e, ErrUnexpectedEOF()); }

}  // namespace

Task<Result<size_t>> PreBufferedConn::Read(std::span<uint8_t> b) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      std::vector<uint8_t>().swap(buf_);
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await next_->Read(b);
}

Task<void> PreBufferedConn::WaitReadable() {
  if (off_ < buf_.size()) co_return;
  if (auto* lower = obfs::LowerWaiter(next_)) co_await lower->WaitReadable();
}

Task<Status> PreBufferedConn::CloseWrite() {
  auto done = co_await net::wrap::HalfClose(next_);
  if (!done) co_return Fail(done.error());
  co_return Ok();
}

std::vector<uint8_t> PrefixedRecorderConn::GetBufferedAndRecorded() {
  auto out = prefix_;
  if (decoder_) {
    auto r = decoder_->GetBufferedAndRecorded();
    out.insert(out.end(), r.begin(), r.end());
  }
  if (source_) {
    auto rest = source_->Remaining();
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

Task<Status> CloseWriteOf(const ConnPtr& c) {
  if (!c) co_return Ok();
  auto done = co_await net::wrap::HalfClose(c);
  if (!done) co_return Fail(done.error());
  if (!*done) co_return c->Close();
  co_return Ok();
}

Task<void> DirectionalConn::WaitReadable() {
  if (auto* lower = obfs::LowerWaiter(reader_)) co_await lower->WaitReadable();
}

Task<Status> DirectionalConn::RunClosers() {
  Status first = Ok();
  auto closers = closers_;
  for (auto& c : closers) {
    if (!c) continue;
    auto st = co_await c();
    if (!st && first) first = st;
  }
  co_return first;
}

Status DirectionalConn::Close() {
  if (closed_) return next_->Close();
  closed_ = true;
  if (closers_.empty()) return next_->Close();
  // The flush is a write: it runs in a task of its own, and the base closes after it.
  auto base = next_;
  auto closers = std::move(closers_);
  closers_.clear();
  runtime::Spawn(
      base->GetExecutor(),
      [base, closers]() -> Task<void> {
        for (const auto& c : closers) {
          if (c) (void)co_await c();
        }
        (void)base->Close();
      },
      "sudoku-close-flush");
  return Ok();
}

Task<Status> DirectionalConn::CloseWrite() {
  Status first = co_await RunClosers();
  closers_.clear();
  // The writer wraps the base, so the base's half-close ends the downlink.
  Status st = co_await CloseWriteOf(next_);
  if (first) first = st;
  co_return first;
}

ConnPtr BuildClientObfsConn(ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table) {
  const int pmin = static_cast<int>(cfg.padding_min), pmax = static_cast<int>(cfg.padding_max);
  auto uplink = std::make_shared<obfs::Conn>(raw, table, pmin, pmax, false);
  auto opposite = table->OppositeDirection();
  if (!opposite) opposite = table;
  ConnPtr reader;
  if (!cfg.enable_pure_downlink) {
    reader = std::make_shared<obfs::PackedConn>(raw, opposite, pmin, pmax);
  } else if (opposite != table) {
    reader = std::make_shared<obfs::Conn>(raw, opposite, pmin, pmax, false);
  }
  if (!reader) return uplink;
  return std::make_shared<DirectionalConn>(raw, reader, std::make_shared<ConnSink>(uplink),
                                           std::vector<obfs::CloseAction>{});
}

ServerObfs BuildServerObfsConn(ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table,
                               bool record) {
  const int pmin = static_cast<int>(cfg.padding_min), pmax = static_cast<int>(cfg.padding_max);
  auto decoder = std::make_shared<obfs::Conn>(raw, table, pmin, pmax, record);
  auto opposite = table->OppositeDirection();
  if (!opposite) opposite = table;
  auto down = obfs::NewServerDownlinkWriter(raw, opposite, pmin, pmax, cfg.enable_pure_downlink);
  auto conn = std::make_shared<DirectionalConn>(raw, decoder, down.writer, down.close_actions);
  return {decoder, conn};
}

bool ReplayProtector::Allow(const std::string& user, const std::array<uint8_t, 16>& nonce,
                            clock::WallTime now) {
  const std::string key = user.empty() ? "_" : user;
  std::shared_ptr<NonceSet> set;
  {
    std::lock_guard lk(mu_);
    auto it = users_.find(key);
    if (it == users_.end()) {
      if (users_.size() >= kMaxUsers) {
        // Only sets idle for a whole window can go: none of their nonces is live any more.
        for (auto u = users_.begin(); u != users_.end();) {
          std::lock_guard sl(u->second->mu);
          u = now - u->second->last_use >= kWindow ? users_.erase(u) : std::next(u);
        }
      }
      it = users_.emplace(key, std::make_shared<NonceSet>()).first;
    }
    set = it->second;
  }
  std::lock_guard lk(set->mu);
  set->last_use = now;
  if (now - set->last_prune > kWindow / 2 || set->m.size() > kMaxEntries) {
    for (auto it = set->m.begin(); it != set->m.end();) {
      it = it->second <= now ? set->m.erase(it) : std::next(it);
    }
    set->last_prune = now;
    while (set->m.size() > kMaxEntries) set->m.erase(set->m.begin());
  }
  if (auto it = set->m.find(nonce); it != set->m.end() && it->second > now) return false;
  set->m[nonce] = now + kWindow;
  return true;
}

namespace {

Task<Result<uint32_t>> KipHandshakeClient(crypto::RecordConn* rc, const std::string& seed,
                                          uint32_t features, uint32_t hint, bool has_hint,
                                          const std::array<uint8_t, 8>& user_hash,
                                          const clock::Clock& clk) {
  if (!rc) co_return Fail(Error::New("nil conn"));
  auto kp = GenerateX25519();
  if (!kp) co_return Fail(Errorf("ecdh generate failed: %w", kp.error()));
  KIPClientHello h;
  if (auto st = RandomBytes(h.nonce); !st) co_return Fail(Errorf("nonce generate failed: %w", st.error()));
  h.timestamp = UnixSeconds(clk);
  h.user_hash = user_hash;
  h.client_pub = kp->pub;
  h.features = features;
  h.table_hint = hint;
  h.has_table_hint = has_hint;
  auto payload = h.EncodePayload();
  if (auto st = co_await WriteKIPMessage(rc, kKIPTypeClientHello, payload); !st) {
    co_return Fail(Errorf("write client hello failed: %w", st.error()));
  }
  auto m = co_await ReadKIPMessage(rc);
  if (!m) co_return Fail(Errorf("read server hello failed: %w", m.error()));
  if (m->type != kKIPTypeServerHello) co_return Fail(Errorf("unexpected handshake message: %d", int{m->type}));
  auto sh = DecodeKIPServerHelloPayload(m->payload);
  if (!sh) co_return Fail(Errorf("decode server hello failed: %w", sh.error()));
  if (sh->nonce != h.nonce) co_return Fail(Error::New("handshake nonce mismatch"));
  auto shared = X25519SharedSecret(&kp->priv, sh->server_pub);
  if (!shared) co_return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = DeriveSessionDirectionalBases(seed, *shared, h.nonce);
  if (!keys) co_return Fail(Errorf("derive session keys failed: %w", keys.error()));
  if (auto st = co_await rc->Rekey(keys->c2s, keys->s2c); !st) {
    co_return Fail(Errorf("rekey failed: %w", st.error()));
  }
  co_return sh->selected_feats;
}

}  // namespace

Task<Result<ConnPtr>> ClientHandshake(ConnPtr raw, const ProtocolConfig* cfg, HandshakeEnv env) {
  if (!cfg) co_return Fail(Error::New("config is required"));
  if (auto st = cfg->Validate(); !st) co_return Fail(Errorf("invalid config: %w", st.error()));
  if (!cfg->disable_http_mask && IsLegacyHTTPMaskMode(cfg->http_mask_mode)) {
    if (auto st = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg->server_address,
                                                                          cfg->http_mask_path_root);
        !st) {
      co_return Fail(Errorf("write http mask failed: %w", st.error()));
    }
  }
  auto pick = PickClientTable(*cfg);
  if (!pick) co_return Fail(pick.error());
  const std::string seed = ClientAEADSeed(cfg->key);
  auto stack = BuildClientObfsConn(raw, *cfg, pick->table);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(stack, cfg->aead_method, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("setup crypto failed: %w", rc.error()));
  auto feats = co_await KipHandshakeClient(rc->get(), seed, kKIPFeatureMask, pick->hint,
                                           pick->send_hint, KIPUserHashFromKey(cfg->key), *env.clock);
  if (!feats) {
    (void)stack->Close();
    (void)raw->Close();
    co_return Fail(feats.error());
  }
  co_return ConnPtr(*rc);
}

namespace {

struct ProbeResult {
  TablePtr table;
  std::vector<uint8_t> data;
  Error err;
};

Task<Status> ProbeHandshakeBytes(const net::Executor& ex, std::span<const uint8_t> data,
                                 const ProtocolConfig& cfg, const TablePtr& t, const clock::Clock& clk) {
  auto mem = std::make_shared<ReadOnlyConn>(ex, data);
  auto obfs = BuildServerObfsConn(mem, cfg, t, false);
  auto psk = DerivePSKDirectionalBases(ServerAEADSeed(cfg.key));
  auto rc = crypto::RecordConn::New(obfs.conn, cfg.aead_method, psk.s2c, psk.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return Fail(m.error());
  if (m->type != kKIPTypeClientHello) co_return Fail(Errorf("unexpected handshake message: %d", int{m->type}));
  auto h = DecodeKIPClientHelloPayload(m->payload);
  if (!h) co_return Fail(h.error());
  if (std::abs(UnixSeconds(clk) - h->timestamp) > kKIPMaxSkewSeconds) {
    co_return Fail(Error::New("time skew/replay"));
  }
  co_return Ok();
}

// Finds the table that decodes data (more is read from raw while a candidate needs it).
Task<ProbeResult> SelectTableByProbe(ConnPtr raw, std::vector<uint8_t> data, const ProtocolConfig& cfg,
                                     std::vector<TablePtr> candidates, const clock::Clock& clk) {
  if (candidates.empty()) co_return ProbeResult{nullptr, {}, Error::New("no table candidates")};
  if (candidates.size() > kMaxCandidates) {
    co_return ProbeResult{nullptr, {}, Errorf("too many table candidates: %d", candidates.size())};
  }
  std::erase(candidates, nullptr);
  if (candidates.empty()) co_return ProbeResult{nullptr, {}, Error::New("no table candidates")};
  const auto ex = raw->GetExecutor();
  std::vector<uint8_t> chunk(kProbeChunk);
  while (candidates.size() > 1) {
    std::vector<TablePtr> keep;
    for (const auto& t : candidates) {
      auto st = co_await ProbeHandshakeBytes(ex, data, cfg, t, clk);
      if (st) co_return ProbeResult{t, std::move(data), {}};
      if (IsEndOfData(st.error())) keep.push_back(t);
    }
    candidates = std::move(keep);
    if (candidates.empty()) {
      co_return ProbeResult{nullptr, std::move(data), Error::New("handshake table selection failed")};
    }
    if (data.size() >= kProbeLimit) {
      co_return ProbeResult{nullptr, std::move(data), Errorf("handshake probe exceeded %d bytes", kProbeLimit)};
    }
    auto n = co_await raw->Read(chunk);
    if (!n) co_return ProbeResult{nullptr, std::move(data), Errorf("handshake probe read failed: %w", n.error())};
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return ProbeResult{candidates.front(), std::move(data), {}};
}

ServerHandshakeResult Suspicious(Error err, std::shared_ptr<net::Conn> c) {
  ServerHandshakeResult r;
  r.err = std::move(err);
  r.suspicious = std::move(c);
  return r;
}

ServerHandshakeResult Plain(Error err) {
  ServerHandshakeResult r;
  r.err = std::move(err);
  return r;
}

}  // namespace

Task<ServerHandshakeResult> ServerHandshakeUnderDeadline(ConnPtr raw, const ProtocolConfig* cfg,
                                                         HandshakeEnv env) {
  const clock::Clock& clk = *env.clock;

  // The legacy header, when the client sent one.
  std::vector<uint8_t> header;
  std::vector<uint8_t> first;
  if (!cfg->disable_http_mask && IsLegacyHTTPMaskMode(cfg->http_mask_mode)) {
    std::vector<uint8_t> chunk(kProbeChunk);
    while (first.size() < 4) {
      auto n = co_await raw->Read(chunk);
      if (!n) break;  // too short for a header: probing reports it
      first.insert(first.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (first.size() >= 4 && httpmask::LooksLikeHTTPRequestStart(std::span(first).first(4))) {
      auto first_conn = std::make_shared<PreBufferedConn>(raw, first);
      auto bc = std::make_shared<httpmask::BufferedConn>(first_conn, 4096);
      auto r = co_await httpmask::ConsumeHeader(*bc);
      // What the header reader holds, then what it has not taken from the first reads yet.
      auto rest = Concat(std::vector<uint8_t>(bc->Buffered().begin(), bc->Buffered().end()),
                         first_conn->Remaining());
      if (r.err) {
        auto rec = Concat(std::vector<uint8_t>(r.consumed.begin(), r.consumed.end()), rest);
        co_return Suspicious(Errorf("invalid http header: %w", r.err),
                             std::make_shared<RecordedConn>(raw, std::move(rec)));
      }
      header.assign(r.consumed.begin(), r.consumed.end());
      first = std::move(rest);
    }
  }

  const auto candidates = cfg->CandidateTables();
  auto probe = co_await SelectTableByProbe(raw, std::move(first), *cfg, candidates, clk);
  if (!probe.table) {
    co_return Suspicious(probe.err, std::make_shared<RecordedConn>(raw, Concat(header, probe.data)));
  }
  auto pre = std::make_shared<PreBufferedConn>(raw, std::move(probe.data));
  auto obfs = BuildServerObfsConn(pre, *cfg, probe.table, true);
  const std::string seed = ServerAEADSeed(cfg->key);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rcr = crypto::RecordConn::New(obfs.conn, cfg->aead_method, psk.s2c, psk.c2s);
  if (!rcr) co_return Plain(Errorf("setup crypto failed: %w", rcr.error()));
  auto rc = *rcr;
  const auto recorder = std::make_shared<PrefixedRecorderConn>(raw, obfs.decoder, header, pre);
  auto fail = [recorder](Error e) { return Suspicious(std::move(e), recorder); };

  auto m = co_await ReadKIPMessage(rc.get());
  if (!m) co_return fail(Errorf("handshake read failed: %w", m.error()));
  if (m->type != kKIPTypeClientHello) co_return fail(Errorf("unexpected handshake message: %d", int{m->type}));
  auto hello = DecodeKIPClientHelloPayload(m->payload);
  if (!hello) co_return fail(Errorf("decode client hello failed: %w", hello.error()));
  if (std::abs(UnixSeconds(clk) - hello->timestamp) > kKIPMaxSkewSeconds) {
    co_return fail(Error::New("time skew/replay"));
  }
  const std::string user = UserHashText(hello->user_hash);
  if (env.replay && !env.replay->Allow(user, hello->nonce, clk.WallNow())) {
    co_return fail(Error::New("replay"));
  }
  auto resolved = ResolveClientHelloTable(probe.table, candidates, &*hello);
  if (!resolved) co_return fail(Errorf("resolve table hint failed: %w", resolved.error()));
  if (*resolved != probe.table) {
    auto opposite = (*resolved)->OppositeDirection();
    if (!opposite) opposite = *resolved;
    auto down = obfs::NewServerDownlinkWriter(pre, opposite, static_cast<int>(cfg->padding_min),
                                              static_cast<int>(cfg->padding_max), cfg->enable_pure_downlink);
    obfs.conn->ReplaceWriter(down.writer, down.close_actions);
  }
  auto kp = GenerateX25519();
  if (!kp) co_return fail(Errorf("ecdh generate failed: %w", kp.error()));
  auto shared = X25519SharedSecret(&kp->priv, hello->client_pub);
  if (!shared) co_return fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = DeriveSessionDirectionalBases(seed, *shared, hello->nonce);
  if (!keys) co_return fail(Errorf("derive session keys failed: %w", keys.error()));
  KIPServerHello sh;
  sh.nonce = hello->nonce;
  sh.server_pub = kp->pub;
  sh.selected_feats = hello->features & kKIPFeatureMask;
  auto payload = sh.EncodePayload();
  if (auto st = co_await WriteKIPMessage(rc.get(), kKIPTypeServerHello, payload); !st) {
    co_return fail(Errorf("write server hello failed: %w", st.error()));
  }
  if (auto st = co_await rc->Rekey(keys->s2c, keys->c2s); !st) {
    co_return fail(Errorf("rekey failed: %w", st.error()));
  }
  obfs.decoder->StopRecording();
  ServerHandshakeResult ok;
  ok.conn = rc;
  ok.user_hash = user;
  co_return ok;
}

Task<ServerHandshakeResult> ServerHandshake(ConnPtr raw, const ProtocolConfig* cfg,
                                            HandshakeEnv env) {
  if (!raw) co_return Plain(Error::New("nil conn"));
  if (!cfg) co_return Plain(Error::New("config is required"));
  if (auto st = cfg->Validate(); !st) co_return Plain(Errorf("invalid config: %w", st.error()));
  // A tunnel stream whose early handshake completed is already the session's record connection.
  if (auto user = httpmask::EarlyHandshakeUserHash(raw)) {
    ServerHandshakeResult ok;
    ok.conn = raw;
    ok.user_hash = *user;
    co_return ok;
  }
  const auto timeout =
      std::chrono::seconds(cfg->handshake_timeout_seconds > 0 ? cfg->handshake_timeout_seconds : 5);
  (void)raw->SetReadDeadline(env.clock->Now() + timeout);
  auto r = co_await ServerHandshakeUnderDeadline(raw, cfg, env);
  (void)raw->SetReadDeadline({});
  co_return r;
}

Task<Result<ServerSession>> ReadServerSession(ConnPtr conn, const std::string& user_hash) {
  if (!conn) co_return Fail(Error::New("nil conn"));
  for (;;) {
    auto m = co_await ReadKIPMessage(conn.get());
    if (!m) co_return Fail(m.error());
    if (m->type == kKIPTypeKeepAlive) continue;
    ServerSession s{conn, SessionType::kTCP, {}, user_hash};
    switch (m->type) {
      case kKIPTypeOpenTCP: {
        auto t = DecodeAddress(m->payload, nullptr);
        if (!t) co_return Fail(Errorf("decode target address failed: %w", t.error()));
        s.target = *t;
        co_return s;
      }
      case kKIPTypeStartMux:
        s.type = SessionType::kMultiplex;
        co_return s;
      case kKIPTypeStartUoT:
        s.type = SessionType::kUoT;
        co_return s;
      default:
        co_return Fail(Errorf("unknown kip message: %d", int{m->type}));
    }
  }
}

}  // namespace orvane::transport::sudoku
