// For tests and benchmarks: two stacks joined by a simulated path (a bottleneck rate with a
// drop-tail queue, a one-way delay and random loss in each direction) on a manual clock, so
// that seconds of path time run in what their packets cost and give the same figures on a
// loaded machine. One bulk TCP transfer from the addressed stack to the promiscuous one
// measures what a congestion controller makes of the path.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/ipstack/stack.h"
#include "component/ipstack/tcp.h"

namespace orvane::component::ipstack::testing {

struct SimPath {
  uint64_t rate_bps = 20'000'000;
  clock::Duration delay = std::chrono::milliseconds(25);  // each way
  size_t queue_bytes = 125'000;
  double loss = 0.01;  // each way
  uint64_t seed = 1;
};

// One direction: packets leave the queue at the rate and arrive a delay later, in order.
class SimLink {
 public:
  SimLink(boost::asio::io_context& io, std::shared_ptr<clock::ManualClock> clk, const SimPath& p,
          uint64_t seed)
      : clk_(std::move(clk)), path_(p), rng_(seed), timer_(clk_->NewTimer(io.get_executor())) {}

  void SetReceiver(std::weak_ptr<Stack> to) { to_ = std::move(to); }

  void Send(std::span<const uint8_t> p) {
    ++sent;
    if (Draw() < path_.loss) {
      ++lost;
      return;
    }
    const auto now = clk_->Now();
    // Bytes still queued at the bottleneck: what has not yet left by now.
    while (!departures_.empty() && departures_.front().first <= now) {
      queued_ -= departures_.front().second;
      departures_.pop_front();
    }
    if (queued_ + p.size() > path_.queue_bytes) {
      ++queue_drops;
      return;
    }
    if (busy_until_ < now) busy_until_ = now;
    busy_until_ += std::chrono::nanoseconds(p.size() * 8 * 1'000'000'000ull / path_.rate_bps);
    queued_ += p.size();
    departures_.emplace_back(busy_until_, p.size());
    arrivals_.push_back({busy_until_ + path_.delay, std::vector<uint8_t>(p.begin(), p.end())});
    if (!armed_) Arm();
  }

  uint64_t sent = 0, lost = 0, queue_drops = 0;

 private:
  struct Arrival {
    clock::TimePoint at;
    std::vector<uint8_t> bytes;
  };
  double Draw() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  void Arm() {
    armed_ = true;
    timer_->AsyncWait(arrivals_.front().at, [this](boost::system::error_code ec) {
      if (ec) return;  // the link is going away
      armed_ = false;
      const auto now = clk_->Now();
      auto to = to_.lock();
      while (!arrivals_.empty() && arrivals_.front().at <= now) {
        if (to) to->Input(arrivals_.front().bytes);
        arrivals_.pop_front();
      }
      if (!arrivals_.empty()) Arm();
    });
  }

  std::shared_ptr<clock::ManualClock> clk_;
  SimPath path_;
  std::mt19937_64 rng_;
  clock::TimerPtr timer_;
  std::weak_ptr<Stack> to_;
  clock::TimePoint busy_until_{};
  size_t queued_ = 0;
  std::deque<std::pair<clock::TimePoint, size_t>> departures_;
  std::deque<Arrival> arrivals_;
  bool armed_ = false;
};

// Counts what arrives on every accepted connection.
class SinkHandler final : public Handler {
 public:
  explicit SinkHandler(boost::asio::io_context& io) : io_(io) {}
  void HandleTCP(net::ConnPtr c, AddrPort, AddrPort) override {
    runtime::Spawn(io_.get_executor(), Sink(c, this), "path test sink");
  }
  void HandleUDP(net::PacketConnPtr, AddrPort, AddrPort) override {}
  PingAction HandlePing(const Addr&, const Addr&) override { return PingAction::kDrop; }
  uint64_t received = 0;

 private:
  static net::Task<void> Sink(net::ConnPtr c, SinkHandler* self) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      self->received += *n;
    }
    (void)c->Close();
  }
  boost::asio::io_context& io_;
};

struct TransferResult {
  double mbps = 0;     // goodput over the whole run, the start included
  uint64_t bytes = 0;  // delivered to the receiving application
  uint64_t lost = 0, queue_drops = 0, segments = 0, retransmitted = 0, timeouts = 0;
};

// A bulk transfer of `run` path time with congestion control c over the path; trace, when set,
// gets the sending stack's sender trace.
inline TransferResult RunTransfer(Congestion c, const SimPath& path, clock::Duration run,
                                  std::function<void(const std::string&)> trace = nullptr) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto clk = std::make_shared<clock::ManualClock>();
  auto sink = std::make_shared<SinkHandler>(io);
  Options so;
  so.promiscuous = true;
  so.clock = clk;
  so.congestion = c;
  so.send_buffer = so.recv_buffer = 8 << 20;
  auto server = *Stack::New(io.get_executor(), so, sink);
  Options co = so;
  co.sender_trace = std::move(trace);
  co.promiscuous = false;
  co.local_prefixes = {netip::MustParsePrefix("10.9.0.2/32")};
  auto client = *Stack::New(io.get_executor(), co);
  SimLink up(io, clk, path, path.seed), down(io, clk, path, path.seed + 1000);
  up.SetReceiver(server);
  down.SetReceiver(client);
  client->SetOutput([&](std::span<const uint8_t> p) { up.Send(p); });
  server->SetOutput([&](std::span<const uint8_t> p) { down.Send(p); });

  bool stop = false;
  std::shared_ptr<TcpConn> conn;
  runtime::Spawn(io.get_executor(), [&]() -> net::Task<void> {
    auto d = co_await client->DialTCP(netip::MustParseAddrPort("10.9.0.1:9"));
    if (!d) co_return;
    conn = std::dynamic_pointer_cast<TcpConn>(*d);
    std::vector<uint8_t> chunk(65536, 0x5a);
    while (!stop) {
      if (!co_await (*d)->Write(chunk)) break;
    }
  }, "path test source");

  const auto end = clk->Now() + run;
  while (clk->Now() < end) {
    io.restart();
    if (io.poll() > 0) continue;
    const auto pending = clk->Pending();
    if (pending.empty()) break;
    const auto next = std::min(pending.front(), end);
    clk->Advance(next > clk->Now() ? next - clk->Now() : clock::Duration::zero());
  }
  TransferResult r;
  r.bytes = sink->received;
  r.mbps = static_cast<double>(r.bytes) * 8 / std::chrono::duration<double>(run).count() / 1e6;
  r.lost = up.lost + down.lost;
  r.queue_drops = up.queue_drops + down.queue_drops;
  if (conn) {
    r.segments = conn->Stats().segments;
    r.retransmitted = conn->Stats().retransmitted;
    r.timeouts = conn->Stats().timeouts;
  }
  stop = true;
  (void)client->Close();
  (void)server->Close();
  io.restart();
  io.poll();
  return r;
}

}  // namespace orvane::component::ipstack::testing
