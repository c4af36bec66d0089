// DNS over dedicated QUIC connections (RFC 9250): all queries to one upstream share one
// connection, each on a stream of its own carrying one length-prefixed query and one answer.
// The connection lives on the executor it was dialled from; queries from other workers run their
// stream there.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/netip/hostport.h"
#include "dns/client.h"
#include "dns/quic_upstream.h"
#include "log/log.h"
#include "common/runtime/runtime.h"

namespace orvane::dns {

namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;

constexpr size_t kMaxMsg = 65535;
constexpr uint64_t kDoqNoError = 0;
constexpr uint64_t kDoqInternalError = 1;

// Buffers of 2 + 65535 bytes kept for reuse, so a query allocates none.
class BufferPool {
 public:
  std::unique_ptr<std::vector<uint8_t>> Get() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique<std::vector<uint8_t>>(2 + kMaxMsg);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<std::vector<uint8_t>> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

Task<Status> ReadFull(quic::Stream& s, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await s.Read(out.subspan(got));
    if (!n) {
      if (Is(n.error(), net::ErrEOF()) && got > 0) co_return Fail(Error::New("unexpected EOF"));
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

class DoQClient final : public Client {
 public:
  DoQClient(std::string addr, std::string host, uint16_t port, net::DialerPtr dialer,
            const NameServer& ns, std::shared_ptr<ClientStats> stats,
            component::ca::TrustStorePtr trust, clock::ClockPtr clock)
      : addr_(std::move(addr)), dialer_(std::move(dialer)), stats_(std::move(stats)) {
    params_.host = std::move(host);
    params_.port = port;
    params_.alpn = "doq";
    params_.skip_cert_verify = ParamTrue(ns.Params, "skip-cert-verify");
    if (ns.Params.contains("name-cert-verify")) {
      params_.name_cert_verify = ns.Params.at("name-cert-verify");
    }
    params_.trust = std::move(trust);
    params_.clock = clock::Require(std::move(clock), "dns over quic client");
  }
  ~DoQClient() override { (void)Close(); }

  std::string Address() const override { return addr_; }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    Msg q = m;
    q.header.id = 0;  // RFC 9250 section 4.2.1
    const bool had = HasConnection();
    QuicUpstreamConnPtr used;
    auto r = co_await ExchangeQUIC(ctx, q, &used);
    for (int retry = 0; !r && had && retry < 2 && !ctx.Err() &&
                        IsQUICRetryError(r.error(), used ? used->conn.get() : nullptr);
         ++retry) {
      log::Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
      CloseConnWithError(used, true);
      r = co_await ExchangeQUIC(ctx, q, &used);
    }
    if (!r) {
      CloseConnWithError(used, true);
      co_return r;
    }
    r->header.id = m.header.id;
    co_return r;
  }

  void ResetConnection() override { CloseConnWithError(nullptr, false); }

  Status Close() {
    QuicUpstreamConnPtr c;
    {
      std::lock_guard lk(mu_);
      c = conn_;
    }
    return c ? c->Close(kDoqNoError) : Status{};
  }

 private:
  bool HasConnection() {
    std::lock_guard lk(mu_);
    return conn_ != nullptr;
  }

  // Closes the stored connection (code 1 after an error, 0 otherwise) and forgets it; with `only`
  // set, only when that is still the stored one.
  void CloseConnWithError(const QuicUpstreamConnPtr& only, bool failed) {
    QuicUpstreamConnPtr c;
    {
      std::lock_guard lk(mu_);
      if (!conn_ || (only && conn_ != only)) return;
      c = std::move(conn_);
    }
    if (auto s = c->Close(failed ? kDoqInternalError : kDoqNoError); !s) {
      log::Errorln("failed to close the conn: %v", s.error());
    }
  }

  Task<Result<QuicUpstreamConnPtr>> GetConnection(const context::Context& ctx, bool use_cached) {
    {
      std::lock_guard lk(mu_);
      if (conn_ && use_cached && !conn_->conn->Closed()) co_return conn_;
    }
    auto c = co_await DialQuicUpstream(ctx, *dialer_, params_);
    if (!c) co_return Fail(Errorf("opening quic connection to %s: %w", addr_, c.error()));
    QuicUpstreamConnPtr old, stored;
    {
      std::lock_guard lk(mu_);
      // Queries that found no connection dial at once; the first one stored is used by them all
      // (a query may already be waiting on it), and the later ones close their own unused.
      if (use_cached && conn_ && !conn_->conn->Closed()) {
        stored = conn_;
      } else {
        old = std::exchange(conn_, *c);
      }
    }
    if (stored) {
      (void)(*c)->Close(kDoqNoError);
      co_return stored;
    }
    if (old && old != *c) (void)old->Close(kDoqNoError);
    co_return *c;
  }

  Task<Result<Msg>> ExchangeQUIC(const context::Context& ctx, const Msg& q,
                                 QuicUpstreamConnPtr* used) {
    auto wire = Pack(q);
    if (!wire) co_return Fail(Errorf("failed to pack DNS message for DoQ: %w", wire.error()));
    if (wire->size() > kMaxMsg) {
      co_return Fail(Errorf("DNS message is too large: %d > %d", wire->size(), kMaxMsg));
    }
    auto conn = co_await GetConnection(ctx, true);
    if (!conn) co_return Fail(conn.error());
    *used = *conn;
    auto buf = pool_.Get();
    (*buf)[0] = static_cast<uint8_t>(wire->size() >> 8);
    (*buf)[1] = static_cast<uint8_t>(wire->size());
    std::copy(wire->begin(), wire->end(), buf->begin() + 2);
    const size_t len = 2 + wire->size();
    // The stream work runs where the connection lives.
    auto r = co_await runtime::AwaitOn((*conn)->conn->GetExecutor(), OnStream(ctx, *conn, *buf, len, used));
    if (!r) {
      if (auto e = ctx.Err()) r = Fail(e);
    }
    pool_.Put(std::move(buf));
    co_return r;
  }

  Task<Result<quic::StreamPtr>> OpenStream(const context::Context& ctx, QuicUpstreamConnPtr conn,
                                           QuicUpstreamConnPtr* used) {
    auto s = co_await conn->conn->OpenStream();
    if (s) co_return s;
    auto fresh = co_await GetConnection(ctx, false);
    if (!fresh) co_return Fail(fresh.error());
    *used = *fresh;
    co_return co_await runtime::AwaitOn((*fresh)->conn->GetExecutor(), (*fresh)->conn->OpenStream());
  }

  Task<Result<Msg>> OnStream(const context::Context& ctx, QuicUpstreamConnPtr conn,
                             std::vector<uint8_t>& buf, size_t len, QuicUpstreamConnPtr* used) {
    auto s = co_await OpenStream(ctx, conn, used);
    if (!s) co_return Fail(s.error());
    auto stream = *s;
    // Should ctx end meanwhile, the stream's deadline cuts the pending read or write at once.
    auto cut = ctx.OnDone([stream, clock = params_.clock](const Error&) {
      (void)stream->SetDeadline(clock->Now());
    });
    // A deadline ends nothing by itself: it bounds the stream directly.
    if (auto d = ctx.Deadline()) (void)stream->SetDeadline(*d);
    auto w = co_await stream->Write(std::span<const uint8_t>(buf).first(len));
    if (!w) {
      stream->CancelRead(0);
      co_return Fail(Errorf("failed to write to a QUIC stream: %w", w.error()));
    }
    (void)co_await stream->CloseWrite();
    auto hs = co_await ReadFull(*stream, std::span(buf).first(2));
    if (!hs) {
      (void)stream->Close();
      co_return Fail(Errorf("reading response length from %s: %w", addr_, hs.error()));
    }
    const size_t n = (size_t{buf[0]} << 8) | buf[1];
    if (n == 0) {
      (void)stream->Close();
      co_return Fail(Errorf("received empty response from %s", addr_));
    }
    auto body = co_await ReadFull(*stream, std::span(buf).subspan(2, n));
    (void)stream->Close();
    if (!body) co_return Fail(Errorf("reading response from %s: %w", addr_, body.error()));
    auto reply = Unpack(std::span<const uint8_t>(buf).subspan(2, n));
    if (!reply) {
      stats_->bad_replies++;
      co_return Fail(Errorf("unpacking response from %s: %w", addr_, reply.error()));
    }
    co_return reply;
  }

  std::string addr_;
  net::DialerPtr dialer_;
  std::shared_ptr<ClientStats> stats_;
  QuicDialParams params_;
  std::mutex mu_;
  QuicUpstreamConnPtr conn_;
  BufferPool pool_;
};

}  // namespace

ClientPtr NewDoQClient(const std::string& addr, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env) {
  auto hp = netip::SplitHostPort(addr);
  uint16_t port = 853;
  if (hp) {
    try {
      port = static_cast<uint16_t>(std::stoul(hp->port));
    } catch (...) {
    }
  }
  std::string host = hp ? hp->host : addr;
  return std::make_shared<DoQClient>(addr, host, port, env->dialer(resolver, ns), ns, env->stats,
                                     env->trust, env->clock);
}

}  // namespace orvane::dns
