#include "listener/reality/builder.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "common/base64/base64.h"
#include "common/bytes/hex.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/jls/jls.h"

namespace orvane::listener::reality {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxPiece = 65536;

// Hex digits into the leading bytes of out (the caller has checked that they fit).
Status DecodeHex(std::string_view s, std::array<uint8_t, 8>& out) {
  bytes::HexError bad;
  auto b = bytes::HexDecode(s, &bad);
  if (!b) return Fail(Error::New(bad.Text()));
  std::copy(b->begin(), b->end(), out.begin());
  return Ok();
}

}  // namespace

const Error& ErrRelayedToDest() {
  static const Error e = Error::New("reality: connection relayed to dest");
  return e;
}

Result<BuilderPtr> Build(constant::TunnelPtr tunnel, const config::RealitySettings& s, clock::ClockPtr clock) {
  auto dial = [tunnel, proxy = s.proxy, clock](const context::Context&, const std::string&,
                                               const std::string& address) -> net::Task<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return inner::HandleTcp(ex, tunnel, address, proxy, clock);
  };
  return BuildWithDial(s, std::move(dial), std::move(clock));
}

Result<BuilderPtr> BuildWithDial(const config::RealitySettings& s, DialFunc dial, clock::ClockPtr clock) {
  clock = clock::Require(std::move(clock), "reality server");
  auto rc = std::make_shared<tc::RealityServerConfig>();
  rc->clock = clock;
  rc->server_names.insert(s.server_names.begin(), s.server_names.end());
  auto key = base64::Decode(base64::kRawURLEncoding, s.private_key);
  if (!key) return Fail(Errorf("decode private key: %w", key.error()));
  if (key->size() != 32) return Fail("invalid private key");
  std::copy(key->begin(), key->end(), rc->private_key.begin());
  rc->max_time_diff = std::chrono::nanoseconds(s.max_time_difference * 1000);
  for (size_t i = 0; i < s.short_id.size(); ++i) {
    const std::string& text = s.short_id[i];
    if (text.size() / 2 > 8) return Fail(Errorf("invalid short_id[%d]: %s", i, text));
    std::array<uint8_t, 8> id{};
    if (auto st = DecodeHex(text, id); !st) return Fail(Errorf("decode short_id[%d] '%s': %w", i, text, st.error()));
    rc->short_ids.insert(id);
  }
  if (auto st = tc::InitRealityServerCertificate(*rc); !st) return Fail(st.error());
  auto tls = std::make_shared<tc::QuicServerConfig>();
  tls->stream = true;
  tls->clock = clock;
  tls->alpn = {"h2", "http/1.1"};
  tls->groups = {tc::kGroupX25519, tc::kGroupP256, tc::kGroupP384};
  tls->reality = std::move(rc);
  auto b = std::make_shared<Builder>();
  b->tls = std::move(tls);
  b->dest = s.dest;
  b->upload = s.limit_fallback_upload;
  b->download = s.limit_fallback_download;
  b->dial = std::move(dial);
  b->clock = std::move(clock);
  return BuilderPtr(std::move(b));
}

net::Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn, const Builder& b) {
  if (!b.dial || !b.tls) co_return Fail("reality: builder without dial or TLS settings");
  auto rec = std::make_shared<transport::jls::HandshakeRecorderConn>(conn);
  auto t = tc::ServerConn::New(rec, b.tls);
  Status hs;
  {
    auto reg = ctx.OnDone([conn](const Error&) { (void)conn->Close(); });
    hs = co_await t->Handshake();
  }
  if (!hs) {
    const bool wrote = rec->Wrote();
    auto recorded = rec->StopRecording();
    if (wrote) co_return Fail(hs.error());
    if (auto e = ctx.Err()) co_return Fail(e);
    log::Debugln("[REALITY] relaying %s to %s: %s", conn->RemoteAddr() ? conn->RemoteAddr()->String() : "?",
                 b.dest, hs.error().Text());
    (void)conn->SetReadDeadline({});
    auto dest = co_await b.dial(ctx, "tcp", b.dest);
    if (!dest) co_return Fail(dest.error());
    // The bytes the handshake read go to the site first.
    net::ConnPtr left = std::make_shared<net::wrap::CachedConn>(conn, std::move(recorded));
    net::ConnPtr right = std::make_shared<LimitedConn>(std::move(*dest), b.upload, b.download, b.clock);
    (void)co_await net::wrap::RelayContext(ctx, std::move(left), std::move(right));
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(ErrRelayedToDest());
  }
  (void)rec->StopRecording();
  co_return net::ConnPtr(std::make_shared<RealityConn>(std::move(t), conn));
}

net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, BuilderPtr b, std::chrono::milliseconds timeout) {
  (void)conn->SetReadDeadline(b->clock->Now() + timeout);
  Result<net::ConnPtr> out = Fail("reality: handshake did not run");
  try {
    out = co_await Server(context::Background(), conn, *b);
  } catch (const std::exception& e) {
    log::Errorln("reality server panic: %s\n%s", e.what(), runtime::StackText());
    out = Fail("reality: handshake panicked");
  }
  if (!out) {
    (void)conn->Close();
    co_return nullptr;
  }
  (void)conn->SetReadDeadline({});
  co_return *out;
}

// ---- fallback limits ----

FallbackLimiter::FallbackLimiter(config::RealityLimitFallback limit, clock::ClockPtr clock)
    : after_(limit.after_bytes),
      rate_(limit.bytes_per_sec),
      burst_(std::max(limit.burst_bytes_per_sec, limit.bytes_per_sec)),
      piece_(rate_ == 0 ? kMaxPiece : static_cast<size_t>(std::clamp<uint64_t>(burst_, 1, kMaxPiece))),
      clock_(std::move(clock)) {}

clock::Duration FallbackLimiter::Reserve(clock::TimePoint now, size_t n) {
  if (rate_ == 0) return clock::Duration::zero();
  std::lock_guard l(mu_);
  const uint64_t before = seen_;
  seen_ += n;
  if (seen_ <= after_) return clock::Duration::zero();
  const uint64_t charged = seen_ - std::max(before, after_);
  if (!started_) {
    started_ = true;
    tokens_ = static_cast<double>(burst_);
    last_ = now;
  }
  if (now > last_) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(charged);
  if (tokens_ >= 0) return clock::Duration::zero();
  // The debt is paid at the rate; the reservation after this one starts from its end.
  const auto wait = std::chrono::duration_cast<clock::Duration>(
      std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
  return wait;
}

net::Task<Status> FallbackLimiter::WaitN(const context::Context& ctx, size_t n) {
  const clock::TimePoint now = clock_->Now();
  const clock::Duration wait = Reserve(now, n);
  if (wait <= clock::Duration::zero()) co_return Ok();
  auto sleep = clock_->SleepUntil(now + wait);
  auto st = co_await context::Run(ctx, std::move(sleep));
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return st;
}

LimitedConn::LimitedConn(net::ConnPtr c, config::RealityLimitFallback upload,
                         config::RealityLimitFallback download, clock::ClockPtr clock)
    : ForwardingConn(std::move(c)), up_(upload, clock), down_(download, clock) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

LimitedConn::~LimitedConn() { cancel_(); }

net::Task<Result<size_t>> LimitedConn::Read(std::span<uint8_t> b) {
  auto r = co_await next_->Read(b.first(std::min(b.size(), down_.Piece())));
  if (!r || *r == 0 || !down_.Limited()) co_return r;
  if (auto st = co_await down_.WaitN(ctx_, *r); !st) co_return Fail(st.error());
  co_return r;
}

net::Task<Result<size_t>> LimitedConn::Write(std::span<const uint8_t> b) {
  if (!up_.Limited()) co_return co_await next_->Write(b);
  size_t done = 0;
  while (done < b.size()) {
    auto piece = b.subspan(done, std::min(up_.Piece(), b.size() - done));
    if (auto st = co_await up_.WaitN(ctx_, piece.size()); !st) co_return Fail(st.error());
    auto w = co_await next_->Write(piece);
    if (!w) co_return Fail(w.error());
    done += *w;
    if (*w < piece.size()) co_return Fail(Error::New("short write"));
  }
  co_return b.size();
}

Status LimitedConn::Close() {
  cancel_();
  return next_->Close();
}

net::Task<Status> LimitedConn::CloseWrite() {
  co_await net::wrap::CloseWrite(next_);
  co_return Ok();
}

}  // namespace orvane::listener::reality
