// The fallback relay of the JLS server and the bit-rate limit of its destination side.
#include <algorithm>

#include "common/net/wrap/conns.h"
#include "transport/jls/jls.h"

namespace orvane::transport::jls {

namespace {
constexpr size_t kMaxBurst = 65536;
}  // namespace

clock::Duration BitRateLimiter::ReserveN(clock::TimePoint now, size_t n) {
  // The time n bytes take at the rate (the remainder dropped).
  const auto cost = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<unsigned __int128>(n) * 8'000'000'000ULL / rate_));
  std::lock_guard l(mu_);
  const clock::TimePoint start = next_ < now ? now : next_;
  next_ = start + cost;
  return start - now;
}

net::Task<Status> BitRateLimiter::WaitN(const context::Context& ctx, size_t n) {
  const clock::TimePoint now = clock_->Now();
  const clock::Duration wait = ReserveN(now, n);
  if (wait <= clock::Duration::zero()) co_return Ok();
  auto sleep = clock_->SleepUntil(now + wait);
  auto st = co_await context::Run(ctx, std::move(sleep));
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return st;
}

RateLimitedConn::RateLimitedConn(net::ConnPtr c, uint64_t rate_bps, clock::ClockPtr clock)
    : ForwardingConn(std::move(c)),
      read_limiter_(rate_bps, clock),
      write_limiter_(rate_bps, clock),
      burst_(static_cast<size_t>(std::clamp<uint64_t>(rate_bps / 800, 1, kMaxBurst))) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

RateLimitedConn::~RateLimitedConn() { cancel_(); }

net::Task<Result<size_t>> RateLimitedConn::Read(std::span<uint8_t> b) {
  auto r = co_await next_->Read(b.first(std::min(b.size(), burst_)));
  if (!r || *r == 0) co_return r;
  if (auto st = co_await read_limiter_.WaitN(ctx_, *r); !st) co_return Fail(st.error());
  co_return r;
}

net::Task<Result<size_t>> RateLimitedConn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    auto piece = b.subspan(done, std::min(burst_, b.size() - done));
    if (auto st = co_await write_limiter_.WaitN(ctx_, piece.size()); !st) {
      co_return Fail(st.error());
    }
    auto w = co_await next_->Write(piece);
    if (!w) co_return Fail(w.error());
    done += *w;
    if (*w < piece.size()) co_return Fail(Error::New("short write"));
  }
  co_return b.size();
}

Status RateLimitedConn::Close() {
  cancel_();
  return next_->Close();
}

net::Task<Status> RateLimitedConn::CloseWrite() {
  co_await net::wrap::CloseWrite(next_);
  co_return Ok();
}

net::ConnPtr NewRateLimitedConn(net::ConnPtr conn, uint64_t rate_bps, clock::ClockPtr clock) {
  if (rate_bps == 0) return conn;
  return std::make_shared<RateLimitedConn>(std::move(conn), rate_bps, std::move(clock));
}

net::Task<Status> RelayFallback(const context::Context& ctx, net::ConnPtr client, std::vector<uint8_t> recorded,
                                const ServerConfig& cfg) {
  auto dest = co_await cfg.dial(ctx, "tcp", cfg.dest);
  if (!dest) co_return Fail(dest.error());
  // The client's bytes the failed handshake consumed go first.
  net::ConnPtr left = std::make_shared<net::wrap::CachedConn>(std::move(client), std::move(recorded));
  net::ConnPtr right = NewRateLimitedConn(std::move(*dest), cfg.rate_limit, cfg.clock);
  (void)co_await net::wrap::RelayContext(ctx, std::move(left), std::move(right));
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return Fail(ErrRelayedToFallback());
}

}  // namespace orvane::transport::jls
