#include "transport/sudoku/early.h"

#include <cstring>

#include "transport/sudoku/crypto/record.h"

namespace orvane::transport::sudoku {

namespace {

// A connection in memory: reads serve the given bytes and then end of stream, writes collect.
class EarlyMemoryConn final : public net::Conn {
 public:
  EarlyMemoryConn(net::Executor ex, std::span<const uint8_t> in) : ex_(std::move(ex)), in_(in.begin(), in.end()) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ >= in_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  std::vector<uint8_t> Written() { return std::move(out_); }

 private:
  net::Executor ex_;
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  std::vector<uint8_t> out_;
};

ProtocolConfig StackConfig(const EarlyCodecConfig& c) {
  ProtocolConfig p;
  p.padding_min = c.padding_min;
  p.padding_max = c.padding_max;
  p.enable_pure_downlink = c.enable_pure_downlink;
  return p;
}

}  // namespace

Task<Result<std::shared_ptr<EarlyClientState>>> EarlyClientState::New(EarlyCodecConfig cfg, TablePtr table,
                                                                       uint32_t hint, bool has_hint,
                                                                       std::array<uint8_t, 8> user_hash,
                                                                       uint32_t features, clock::ClockPtr clock) {
  if (!table) co_return Fail(Error::New("nil table"));
  auto st = std::make_shared<EarlyClientState>();
  auto kp = GenerateX25519();
  if (!kp) co_return Fail(Errorf("ecdh generate failed: %w", kp.error()));
  st->ephemeral_ = *kp;
  if (auto r = RandomBytes(st->nonce_); !r) co_return Fail(Errorf("nonce generate failed: %w", r.error()));
  KIPClientHello h;
  h.timestamp = UnixSeconds(*clock);
  h.user_hash = user_hash;
  h.nonce = st->nonce_;
  h.client_pub = kp->pub;
  h.features = features;
  h.table_hint = hint;
  h.has_table_hint = has_hint;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto mem = std::make_shared<EarlyMemoryConn>(ex, std::span<const uint8_t>());
  auto stack = BuildClientObfsConn(mem, StackConfig(cfg), table);
  auto psk = DerivePSKDirectionalBases(cfg.psk);
  auto rc = crypto::RecordConn::New(stack, cfg.aead, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("client early crypto setup failed: %w", rc.error()));
  auto payload = h.EncodePayload();
  if (auto w = co_await WriteKIPMessage(rc->get(), kKIPTypeClientHello, payload); !w) {
    co_return Fail(Errorf("write early client hello failed: %w", w.error()));
  }
  st->request_ = mem->Written();
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  co_return st;
}

Task<Status> EarlyClientState::ProcessResponse(std::span<const uint8_t> payload) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto mem = std::make_shared<EarlyMemoryConn>(ex, payload);
  auto stack = BuildClientObfsConn(mem, StackConfig(cfg_), table_);
  auto psk = DerivePSKDirectionalBases(cfg_.psk);
  auto rc = crypto::RecordConn::New(stack, cfg_.aead, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("client early crypto setup failed: %w", rc.error()));
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return Fail(Errorf("read early server hello failed: %w", m.error()));
  if (m->type != kKIPTypeServerHello) co_return Fail(Errorf("unexpected early handshake message: %d", int{m->type}));
  auto sh = DecodeKIPServerHelloPayload(m->payload);
  if (!sh) co_return Fail(Errorf("decode early server hello failed: %w", sh.error()));
  if (sh->nonce != nonce_) co_return Fail(Error::New("early handshake nonce mismatch"));
  auto shared = X25519SharedSecret(&ephemeral_.priv, sh->server_pub);
  if (!shared) co_return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = DeriveSessionDirectionalBases(cfg_.psk, *shared, nonce_);
  if (!keys) co_return Fail(Errorf("derive session keys failed: %w", keys.error()));
  c2s_ = keys->c2s;
  s2c_ = keys->s2c;
  response_set_ = true;
  co_return Ok();
}

Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr c) const {
  if (!response_set_) return Fail(Error::New("early handshake not completed"));
  auto stack = BuildClientObfsConn(std::move(c), StackConfig(cfg_), table_);
  auto rc = crypto::RecordConn::New(stack, cfg_.aead, c2s_, s2c_);
  if (!rc) return Fail(Errorf("setup client session crypto failed: %w", rc.error()));
  return net::ConnPtr(*rc);
}

Result<net::ConnPtr> EarlyServerState::WrapConn(net::ConnPtr c) const {
  auto obfs = BuildServerObfsConn(std::move(c), StackConfig(cfg), table, false);
  auto rc = crypto::RecordConn::New(obfs.conn, cfg.aead, s2c, c2s);
  if (!rc) return Fail(Errorf("setup server session crypto failed: %w", rc.error()));
  return net::ConnPtr(*rc);
}

namespace {

Task<Result<std::shared_ptr<EarlyServerState>>> ForTable(const EarlyCodecConfig& cfg, const ReplayAllowFunc& replay,
                                                         const TablePtr& table, const std::vector<TablePtr>& tables,
                                                         std::span<const uint8_t> payload, const clock::Clock& clk) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto mem = std::make_shared<EarlyMemoryConn>(ex, payload);
  auto obfs = BuildServerObfsConn(mem, StackConfig(cfg), table, false);
  auto psk = DerivePSKDirectionalBases(cfg.psk);
  auto rc = crypto::RecordConn::New(obfs.conn, cfg.aead, psk.s2c, psk.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return Fail(m.error());
  if (m->type != kKIPTypeClientHello) co_return Fail(Errorf("unexpected handshake message: %d", int{m->type}));
  auto hello = DecodeKIPClientHelloPayload(m->payload);
  if (!hello) co_return Fail(hello.error());
  if (std::abs(UnixSeconds(clk) - hello->timestamp) > kKIPMaxSkewSeconds) {
    co_return Fail(Error::New("time skew/replay"));
  }
  const std::string user = UserHashText(hello->user_hash);
  if (replay && !replay(user, hello->nonce, clk.WallNow())) co_return Fail(Error::New("replay detected"));
  auto resolved = ResolveClientHelloTable(table, tables, &*hello);
  if (!resolved) co_return Fail(Errorf("resolve table hint failed: %w", resolved.error()));
  auto kp = GenerateX25519();
  if (!kp) co_return Fail(Errorf("ecdh generate failed: %w", kp.error()));
  auto shared = X25519SharedSecret(&kp->priv, hello->client_pub);
  if (!shared) co_return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = DeriveSessionDirectionalBases(cfg.psk, *shared, hello->nonce);
  if (!keys) co_return Fail(Errorf("derive session keys failed: %w", keys.error()));
  KIPServerHello sh;
  sh.nonce = hello->nonce;
  sh.server_pub = kp->pub;
  sh.selected_feats = hello->features & kKIPFeatureMask;
  auto mem2 = std::make_shared<EarlyMemoryConn>(ex, std::span<const uint8_t>());
  auto obfs2 = BuildServerObfsConn(mem2, StackConfig(cfg), *resolved, false);
  auto rc2 = crypto::RecordConn::New(obfs2.conn, cfg.aead, psk.s2c, psk.c2s);
  if (!rc2) co_return Fail(Errorf("server early crypto setup failed: %w", rc2.error()));
  auto sp = sh.EncodePayload();
  if (auto w = co_await WriteKIPMessage(rc2->get(), kKIPTypeServerHello, sp); !w) {
    co_return Fail(Errorf("write early server hello failed: %w", w.error()));
  }
  // A packed downlink holds back its last bits until flushed; the session goes on over a fresh
  // stack, so the answer must be complete in itself.
  if (auto f = co_await obfs2.conn->RunClosers(); !f) co_return Fail(Errorf("write early server hello failed: %w", f.error()));
  auto out = std::make_shared<EarlyServerState>();
  out->response_payload = mem2->Written();
  out->user_hash = user;
  out->cfg = cfg;
  out->table = *resolved;
  out->c2s = keys->c2s;
  out->s2c = keys->s2c;
  co_return out;
}

}  // namespace

Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayAllowFunc replay,
                                                                          std::vector<TablePtr> tables,
                                                                          std::vector<uint8_t> payload,
                                                                          clock::ClockPtr clock) {
  if (payload.empty()) co_return Fail(Error::New("empty early payload"));
  std::erase(tables, nullptr);
  if (tables.empty()) co_return Fail(Error::New("no tables configured"));
  Error first;
  for (const auto& t : tables) {
    auto r = co_await ForTable(cfg, replay, t, tables, payload, *clock);
    if (r) co_return r;
    if (!first) first = r.error();
    // A hello that decoded under this table and was then refused is this table's: no other table
    // can do better, and its reason says more than the first table's decoding error.
    const std::string text = r.error().Text();
    if (text == "replay detected" || text == "time skew/replay") co_return Fail(r.error());
  }
  co_return Fail(first ? first : Error::New("early handshake probe failed"));
}

Task<Result<httpmask::ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool has_hint, std::array<uint8_t, 8> user_hash,
    uint32_t features, clock::ClockPtr clock) {
  auto st = co_await EarlyClientState::New(std::move(cfg), std::move(table), hint, has_hint, user_hash, features,
                                           std::move(clock));
  if (!st) co_return Fail(st.error());
  std::shared_ptr<EarlyClientState> s = *st;
  httpmask::ClientEarlyHandshake h;
  h.request_payload = s->RequestPayload();
  h.handle_response = [s](std::vector<uint8_t> p) -> Task<Status> { co_return co_await s->ProcessResponse(p); };
  h.ready = [s] { return s->Ready(); };
  h.wrap_conn = [s](net::ConnPtr c) { return s->WrapConn(std::move(c)); };
  co_return h;
}

httpmask::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                    std::vector<TablePtr> tables,
                                                                    ReplayAllowFunc replay,
                                                                    clock::ClockPtr clock) {
  httpmask::TunnelServerEarlyHandshake h;
  h.prepare = [cfg, tables, replay, clock](std::vector<uint8_t> payload)
      -> Task<Result<httpmask::PreparedServerEarlyHandshake>> {
    auto st = co_await ProcessEarlyClientPayload(cfg, replay, tables, std::move(payload), clock);
    if (!st) co_return Fail(st.error());
    std::shared_ptr<EarlyServerState> s = *st;
    httpmask::PreparedServerEarlyHandshake p;
    p.response_payload = s->response_payload;
    p.user_hash = s->user_hash;
    p.wrap_conn = [s](net::ConnPtr c) { return s->WrapConn(std::move(c)); };
    co_return p;
  };
  return h;
}

}  // namespace orvane::transport::sudoku
