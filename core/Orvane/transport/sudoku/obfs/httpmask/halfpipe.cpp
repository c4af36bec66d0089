#include "transport/sudoku/obfs/httpmask/halfpipe.h"

#include <algorithm>
#include <cstring>

#include "common/async/async.h"
#include "common/context/context.h"

namespace orvane::transport::sudoku::httpmask {

namespace {

class PipeAddr final : public netip::NetAddr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

// One direction: the writer offers a chunk, the reader answers with how much it took.
struct Direction {
  async::Channel<std::vector<uint8_t>> data{1};
  async::Channel<size_t> taken{1};
  bool write_closed = false;  // the writing end finished
  bool read_closed = false;   // the reading end stopped reading
  std::vector<uint8_t> held;  // the part of a received chunk the reader has not taken yet
  void CloseWrite() {
    write_closed = true;
    data.Close();
  }
  void CloseRead() {
    read_closed = true;
    data.Close();
    taken.Close();
  }
};

struct Shared {
  Direction dir[2];  // dir[i]: written by end i, read by end 1 - i
};

Error DeadlineOrClosed(const Error& e, bool closed) {
  if (closed) return net::ErrClosedPipe();
  return net::ErrDeadlineExceeded();
}

class HalfPipeConn final : public net::Conn, public net::wrap::WriteCloser, public ReadCloser {
 public:
  HalfPipeConn(net::Executor ex, std::shared_ptr<Shared> sh, int side, clock::ClockPtr clock)
      : ex_(std::move(ex)), sh_(std::move(sh)), side_(side), clock_(std::move(clock)) {}

  net::Executor GetExecutor() const override { return ex_; }

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    Direction& d = sh_->dir[1 - side_];
    if (d.read_closed) co_return Fail(net::ErrClosedPipe());
    if (!d.held.empty()) co_return Take(d, b);
    if (d.write_closed) co_return Fail(net::ErrEOF());
    if (Passed(read_deadline_)) co_return Fail(net::ErrDeadlineExceeded());
    auto ctx = Ctx(read_deadline_);
    auto r = co_await context::Run(ctx.first, d.data.Receive());
    ctx.second();
    if (!r) {
      if (d.read_closed) co_return Fail(net::ErrClosedPipe());
      if (d.write_closed) co_return Fail(net::ErrEOF());
      co_return Fail(DeadlineOrClosed(r.error(), false));
    }
    d.held = std::move(*r);
    co_return Take(d, b);
  }

  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Direction& d = sh_->dir[side_];
    if (d.write_closed || d.read_closed) co_return Fail(net::ErrClosedPipe());
    if (Passed(write_deadline_)) co_return Fail(net::ErrDeadlineExceeded());
    auto lock = co_await write_mu_.Lock();
    if (!lock) co_return Fail(lock.error());
    size_t done = 0;
    do {
      auto ctx = Ctx(write_deadline_);
      std::vector<uint8_t> chunk(b.begin() + static_cast<std::ptrdiff_t>(done), b.end());
      auto sent = co_await context::Run(ctx.first, d.data.Send(std::move(chunk)));
      if (!sent) {
        ctx.second();
        co_return Fail(DeadlineOrClosed(sent.error(), d.write_closed || d.read_closed));
      }
      auto n = co_await context::Run(ctx.first, d.taken.Receive());
      ctx.second();
      if (!n) {
        (void)d.data.TryReceive();  // withdraw the offer nobody took
        co_return Fail(DeadlineOrClosed(n.error(), d.write_closed || d.read_closed));
      }
      done += *n;
    } while (done < b.size());
    co_return done;
  }

  net::Task<Status> CloseWrite() override {
    sh_->dir[side_].CloseWrite();
    co_return Ok();
  }
  Status CloseRead() override {
    sh_->dir[1 - side_].CloseRead();
    return Ok();
  }
  Status Close() override {
    sh_->dir[side_].CloseWrite();
    sh_->dir[1 - side_].CloseRead();
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return std::make_shared<PipeAddr>(); }
  net::NetAddrPtr RemoteAddr() const override { return std::make_shared<PipeAddr>(); }
  Status SetReadDeadline(net::TimePoint t) override {
    read_deadline_ = t;
    return Ok();
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    write_deadline_ = t;
    return Ok();
  }

 private:
  size_t Take(Direction& d, std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), d.held.size());
    std::memcpy(b.data(), d.held.data(), n);
    d.held.erase(d.held.begin(), d.held.begin() + static_cast<std::ptrdiff_t>(n));
    if (d.held.empty()) (void)d.taken.TrySend(pending_ack_ + n), pending_ack_ = 0;
    else pending_ack_ += n;
    return n;
  }
  bool Passed(net::TimePoint t) const { return t != net::TimePoint{} && clock_->Now() >= t; }
  std::pair<context::Context, context::CancelFunc> Ctx(net::TimePoint t) const {
    auto base = context::WithClock(context::Background(), clock_);
    if (t == net::TimePoint{}) return context::WithCancel(base);
    return context::WithDeadline(base, t);
  }

  net::Executor ex_;
  std::shared_ptr<Shared> sh_;
  int side_;
  clock::ClockPtr clock_;
  async::Mutex write_mu_;
  size_t pending_ack_ = 0;
  net::TimePoint read_deadline_{}, write_deadline_{};
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> NewHalfPipe(const net::Executor& ex, clock::ClockPtr clock) {
  auto sh = std::make_shared<Shared>();
  return {std::make_shared<HalfPipeConn>(ex, sh, 0, clock), std::make_shared<HalfPipeConn>(ex, sh, 1, clock)};
}

}  // namespace orvane::transport::sudoku::httpmask
