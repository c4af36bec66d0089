// The multiplexing session's keep-alive against a peer that talks, falls silent and talks again
// as the input says, on a clock the input moves: smux's keep-alive frames and silence limit,
// yamux's pings and their answers. The peer's bytes arrive between the clock's steps; our side
// accepts and reads every stream. Whatever arrives: no fault, no hang, and a peer that sent
// nothing for longer than the silence limit (smux: the timeout; yamux: two ping intervals) finds
// the carrier closed by then.
//
// Input: an options byte (bit 0: yamux, else smux; bit 1: smux version 2; bit 2: we are the
// client), then operations: a byte below 0x80 is followed by that many plus one bytes of the
// peer's; a byte from 0x80 moves the clock on by its low seven bits times 50 ms.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "../fuzz_io.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"
#include "script_conn.h"
#include "transport/mux/session.h"

using namespace orvane;
using net::Task;
using namespace std::chrono_literals;

namespace {

constexpr auto kInterval = 1s;
constexpr auto kTimeout = 3s;

class ScriptedConn final : public muxfuzz::ScriptConnBase {
 public:
  ScriptedConn(net::Executor ex, std::span<const uint8_t> script,
               std::shared_ptr<clock::ManualClock> clk, clock::Duration silence_limit)
      : ScriptConnBase(std::move(ex), script),
        clock_(std::move(clk)),
        limit_(silence_limit),
        last_arrival_(clock_->Now()) {}

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      co_await boost::asio::post(ex_, boost::asio::use_awaitable);
      if (closed_) co_return Fail(net::ErrClosed());
      if (run_left_ == 0) {
        if (at_ >= script_.size()) co_return Fail(net::ErrEOF());
        const uint8_t op = script_[at_++];
        if (op < 0x80) {
          run_left_ = std::min<size_t>(size_t{op} + 1, script_.size() - at_);
          continue;
        }
        // In steps of 50 ms, as a clock moves: the timers that fall due run at each step, before
        // the peer's next bytes.
        for (int step = 0; step < (op & 0x7f); ++step) {
          clock_->Advance(50ms);
          for (int i = 0; i < 8; ++i) co_await boost::asio::post(ex_, boost::asio::use_awaitable);
        }
        if (!closed_ && clock_->Now() - last_arrival_ > limit_) {
          std::fprintf(stderr, "the carrier is still open after %lld ms of silence\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  clock_->Now() - last_arrival_)
                                                  .count()));
          std::abort();
        }
        continue;
      }
      // A run may take several reads.
      const size_t n = std::min(b.size(), run_left_);
      std::copy_n(script_.begin() + static_cast<long>(at_), n, b.begin());
      at_ += n;
      run_left_ -= n;
      last_arrival_ = clock_->Now();
      co_return n;
    }
  }

 private:
  std::shared_ptr<clock::ManualClock> clock_;
  clock::Duration limit_;
  clock::TimePoint last_arrival_;
  size_t run_left_ = 0;
};

// (The coroutines live in a function of the namespace: g++ 12 gives coroutine lambdas inside an
// extern "C" function colliding symbol names.)
int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t opts = data[0];
  std::span<const uint8_t> script(data + 1, size - 1);
  const bool yamux = opts & 1;
  const auto wire = yamux
                        ? transport::mux::Wire::kYamux
                        : (opts & 2 ? transport::mux::Wire::kSmux2 : transport::mux::Wire::kSmux1);
  fuzzing::FuzzIo io;
  auto ex = io.get_executor();
  auto clk = std::make_shared<clock::ManualClock>();
  transport::mux::SessionConfig cfg;
  cfg.clock = clk;
  cfg.keep_alive_interval = kInterval;
  cfg.keep_alive_timeout = kTimeout;
  cfg.session_buffer = 64 * 1024;
  cfg.accept_backlog = 8;
  cfg.max_streams = 16;
  cfg.control_limit = 4096;
  // A silent peer: smux ends the session once the timeout passed; yamux once a ping went
  // unanswered until the next. One interval more for where the tick falls.
  const clock::Duration limit = yamux ? 3 * kInterval : kTimeout + kInterval;
  auto conn = std::make_shared<ScriptedConn>(ex, script, clk, limit);
  auto session = transport::mux::Session::New(conn, wire, (opts & 4) != 0, cfg);
  runtime::Spawn(
      ex,
      [&]() -> Task<void> {
        for (;;) {
          auto s = co_await session->Accept();
          if (!s) break;
          runtime::Spawn(
              ex,
              [c = *s]() -> Task<void> {
                std::vector<uint8_t> b(512);
                for (;;) {
                  auto r = co_await c->Read(b);
                  if (!r) break;
                }
                (void)c->Close();
              },
              "fuzz keepalive stream");
        }
      },
      "fuzz keepalive accept");
  io.run();
  if (!session->IsClosed()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
