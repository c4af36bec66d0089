// A user-space link for tests (header only): a connected pair of stream connections whose bytes
// travel as numbered segments over a path that drops some of them, holds some back so that later
// ones overtake them, and delays every one; acknowledgements travel the same way. The sending end
// keeps what is unacknowledged and sends it again after a retransmission time-out, the receiving
// end puts segments back in order, so the streams stay whole while their bytes arrive in bursts,
// late and after stalls — what a carrier over a poor network shows the sessions above it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::mux::lossytest {

namespace asio = boost::asio;
using net::Task;
using namespace std::chrono_literals;

struct LinkParams {
  double loss = 0.05;     // share of segments and acknowledgements dropped
  double reorder = 0.2;   // share held back by reorder_delay
  std::chrono::milliseconds delay{1};
  std::chrono::milliseconds reorder_delay{6};
  std::chrono::milliseconds rto{15};
  size_t mss = 1200;             // payload bytes per segment
  size_t window = 64 * 1024;     // unacknowledged bytes a writer may have in flight
  uint64_t seed = 1;
};

struct LinkStats {
  uint64_t sent = 0, dropped = 0, held_back = 0, retransmitted = 0;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(net::Executor ex, LinkParams p) : ex_(ex), p_(p), rng_(p.seed), dir_{Dir(ex), Dir(ex)} {}

  // The two ends: what end 0 writes end 1 reads, and back.
  std::pair<net::ConnPtr, net::ConnPtr> Ends();
  const LinkStats& Stats() const { return stats_; }

  struct Segment {
    uint64_t seq = 0;
    std::vector<uint8_t> data;  // empty with fin: the end of the direction
    bool fin = false;
  };
  // One direction of the path, writer's and reader's state together.
  struct Dir {
    explicit Dir(const net::Executor& ex) : readable(ex), writable(ex) {}
    uint64_t next_seq = 0;
    std::map<uint64_t, std::pair<Segment, std::chrono::steady_clock::time_point>> unacked;
    size_t in_flight = 0;
    uint64_t expect = 0;
    std::map<uint64_t, Segment> early;
    std::deque<uint8_t> ready;
    bool fin = false, closed = false;
    net::Event readable, writable;
  };

  Task<Result<size_t>> Write(int d, std::span<const uint8_t> b) {
    Dir& dir = dir_[d];
    size_t done = 0;
    while (done < b.size()) {
      if (dir.closed || closed_) co_return Fail(net::ErrClosed());
      if (dir.in_flight >= p_.window) {
        co_await dir.writable.Wait();
        continue;
      }
      const size_t n = std::min({p_.mss, b.size() - done, p_.window - dir.in_flight});
      Segment s{dir.next_seq++, {b.begin() + static_cast<ptrdiff_t>(done),
                                 b.begin() + static_cast<ptrdiff_t>(done + n)}, false};
      dir.in_flight += n;
      Send(d, s, false);
      dir.unacked[s.seq] = {std::move(s), Now()};
      done += n;
    }
    co_return done;
  }
  void Fin(int d) {
    Dir& dir = dir_[d];
    if (dir.closed) return;
    dir.closed = true;
    Segment s{dir.next_seq++, {}, true};
    Send(d, s, false);
    dir.unacked[s.seq] = {std::move(s), Now()};
  }
  Task<Result<size_t>> Read(int d, std::span<uint8_t> b) {
    Dir& dir = dir_[d];
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (!dir.ready.empty()) {
        const size_t n = std::min(b.size(), dir.ready.size());
        std::copy_n(dir.ready.begin(), n, b.begin());
        dir.ready.erase(dir.ready.begin(), dir.ready.begin() + static_cast<ptrdiff_t>(n));
        co_return n;
      }
      if (dir.fin) co_return Fail(net::ErrEOF());
      co_await dir.readable.Wait();
    }
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& d : dir_) {
      d.readable.Notify();
      d.writable.Notify();
    }
  }

 private:
  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
  double Draw() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  // Puts a segment on the path of direction d: dropped, held back or just delayed.
  void Send(int d, const Segment& s, bool again) {
    ++stats_.sent;
    if (again) ++stats_.retransmitted;
    if (Draw() < p_.loss) {
      ++stats_.dropped;
      return;
    }
    auto delay = p_.delay;
    if (Draw() < p_.reorder) {
      ++stats_.held_back;
      delay += p_.reorder_delay;
    }
    After(delay, [self = shared_from_this(), d, s] { self->Arrive(d, s); });
  }
  void Arrive(int d, const Segment& s) {
    Dir& dir = dir_[d];
    if (closed_) return;
    if (s.seq >= dir.expect) dir.early.emplace(s.seq, s);
    while (!dir.early.empty() && dir.early.begin()->first == dir.expect) {
      Segment& next = dir.early.begin()->second;
      if (next.fin) dir.fin = true;
      dir.ready.insert(dir.ready.end(), next.data.begin(), next.data.end());
      dir.early.erase(dir.early.begin());
      ++dir.expect;
    }
    dir.readable.Notify();
    // The acknowledgement goes back over the same kind of path.
    if (Draw() < p_.loss) {
      ++stats_.dropped;
      return;
    }
    After(p_.delay, [self = shared_from_this(), d, seq = s.seq] { self->Acked(d, seq); });
  }
  void Acked(int d, uint64_t seq) {
    Dir& dir = dir_[d];
    auto it = dir.unacked.find(seq);
    if (it == dir.unacked.end()) return;
    dir.in_flight -= it->second.first.data.size();
    dir.unacked.erase(it);
    dir.writable.Notify();
  }
  // Sends again whatever waited longer than the retransmission time-out.
  Task<void> Retransmit() {
    auto self = shared_from_this();
    asio::steady_timer t(ex_);
    while (!closed_) {
      t.expires_after(p_.rto / 3);
      co_await t.async_wait(asio::use_awaitable);
      const auto now = Now();
      for (int d = 0; d < 2; ++d) {
        for (auto& [seq, entry] : dir_[d].unacked) {
          if (now - entry.second >= p_.rto) {
            entry.second = now;
            Send(d, entry.first, true);
          }
        }
      }
    }
  }
  template <class F>
  void After(std::chrono::milliseconds d, F f) {
    auto t = std::make_shared<asio::steady_timer>(ex_, d);
    t->async_wait([t, f = std::move(f)](const boost::system::error_code&) { f(); });
  }

  net::Executor ex_;
  LinkParams p_;
  std::mt19937_64 rng_;
  Dir dir_[2];
  LinkStats stats_;
  bool closed_ = false;
  bool started_ = false;
  friend class End;
};

class End final : public net::Conn, public net::wrap::WriteCloser {
 public:
  End(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}
  ~End() override { (void)Close(); }
  net::Executor GetExecutor() const override { return link_->ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return link_->Read(1 - side_, b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return link_->Write(side_, b);
  }
  Task<Status> CloseWrite() override {
    link_->Fin(side_);
    co_return Ok();
  }
  Status Close() override {
    link_->Close();
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

inline std::pair<net::ConnPtr, net::ConnPtr> Link::Ends() {
  if (!started_) {
    started_ = true;
    runtime::Spawn(ex_, Retransmit(), "lossy link retransmit");
  }
  return {std::make_shared<End>(shared_from_this(), 0), std::make_shared<End>(shared_from_this(), 1)};
}

}  // namespace orvane::transport::mux::lossytest
