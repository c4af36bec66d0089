// The server side of a mekya session and the packet adapter that shows every session to the
// mKCP listener as one packet socket, each session as one peer address.
#pragma once

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "transport/mekya/bundle.h"
#include "transport/mekya/config.h"
#include "transport/mkcp/conn.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::mekya {

using net::Task;

// One client session; also the peer address of its datagrams.
class ServerSession final : public netip::NetAddr,
                            public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(const context::Context& parent, std::string id, std::string remote,
                const Config& cfg, clock::ClockPtr clock)
      : id_(std::move(id)),
        remote_(std::move(remote)),
        clock_(std::move(clock)),
        writer_(cfg.PacketWritingBuffer > 0 ? static_cast<size_t>(cfg.PacketWritingBuffer) : 1),
        unbuffered_(cfg.PacketWritingBuffer <= 0),
        max_write_size_(cfg.MaxWriteSize),
        max_write_duration_(std::chrono::milliseconds(std::max<int64_t>(cfg.MaxWriteDurationMs, 0))),
        max_simultaneous_(cfg.MaxSimultaneousWriteConnection) {
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
    if (auto ap = netip::ParseAddrPort(remote_)) addr_ = *ap;
    Touch();
  }
  ~ServerSession() override { cancel_(); }

  std::string Network() const override { return remote_.empty() ? "" : "tcp"; }
  std::string String() const override { return remote_; }
  std::optional<netip::AddrPort> GetAddrPort() const override { return addr_; }

  const std::string& ID() const { return id_; }
  const context::Context& Ctx() const { return ctx_; }
  void Cancel() {
    cancel_();
    writer_.Close();
  }
  void Touch() { last_seen_.store(clock_->Now().time_since_epoch().count()); }
  int64_t LastSeen() const { return last_seen_.load(); }
  // Whether the server has sent the client anything: a stranger's session never is.
  bool Answered() const { return answered_.load(); }
  // An mKCP connection of this session that the protocol above took. The session is trusted
  // once one of them has carried that protocol's own bytes to the client (it writes only to a
  // client it accepted); the acknowledgements and pings of the mKCP layer, which any sender of
  // well-formed segments gets, do not count.
  void Adopt(const std::shared_ptr<mkcp::Conn>& c) const {
    std::lock_guard lk(adopt_mu_);
    std::erase_if(conns_, [](const std::weak_ptr<mkcp::Conn>& w) { return w.expired(); });
    if (conns_.size() >= kMaxAdopted) conns_.erase(conns_.begin());
    conns_.push_back(c);
  }
  bool Trusted() const {
    if (trusted_.load()) return true;
    std::lock_guard lk(adopt_mu_);
    for (const auto& w : conns_) {
      auto c = w.lock();
      if (c && c->Answered()) {
        trusted_.store(true);
        conns_.clear();
        return true;
      }
    }
    return false;
  }
  bool IdleSince(clock::TimePoint t) const {
    return writing_.load() == 0 && last_seen_.load() < t.time_since_epoch().count();
  }

  // A datagram for the client: queued without waiting; dropped when the queue is full, or when
  // no response waits for it and the queue holds none.
  Status Write(std::span<const uint8_t> b) {
    if (auto e = ctx_.Err()) return Fail(e);
    (void)Trusted();  // noted while its connections live
    if (unbuffered_ && waiting_.load() == 0) return Ok();
    (void)writer_.TrySend(std::vector<uint8_t>(b.begin(), b.end()));
    return Ok();
  }

  // Streams datagrams into one response until one of its limits ends it.
  Task<void> WriteResponse(xhttp::ResponseWriter& w, const context::Context& req_ctx) {
    auto [conn_ctx, conn_cancel] = context::WithCancel(req_ctx);
    auto on_session_end = ctx_.OnDone([cancel = conn_cancel](const Error&) { cancel(); });
    const uint64_t me = Begin(conn_cancel);
    writing_++;
    auto [wctx, stop] = context::WithDeadline(conn_ctx, clock_->Now() + max_write_duration_);
    int64_t written = 0;
    std::string out;
    for (;;) {
      if (max_write_duration_ == clock::Duration::zero()) break;
      waiting_++;
      auto d = co_await context::Run(wctx, writer_.Receive());
      waiting_--;
      if (!d) break;
      out.clear();
      bool full = false;
      for (;;) {
        (void)WritePacketBundle(out, *d);
        written += static_cast<int64_t>(d->size()) + 2;
        if (max_write_size_ > 0 && written >= max_write_size_) {
          full = true;
          break;
        }
        if (out.size() >= 32 * 1024) break;
        auto more = writer_.TryReceive();
        if (!more) break;
        *d = std::move(*more);
      }
      auto n = co_await w.Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (!n) break;
      answered_.store(true);
      if (auto f = co_await w.Flush(); !f) break;
      if (full) break;
    }
    stop();
    writing_--;
    Touch();
    Finish(me);
    conn_cancel();
  }

  async::Channel<std::vector<uint8_t>>& Writer() { return writer_; }

 private:
  uint64_t Begin(context::CancelFunc cancel) {
    std::vector<context::CancelFunc> displaced;
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++next_id_;
      writing_conns_.emplace_back(id, std::move(cancel));
      while (max_simultaneous_ > 0 &&
             writing_conns_.size() > static_cast<size_t>(max_simultaneous_)) {
        displaced.push_back(std::move(writing_conns_.front().second));
        writing_conns_.pop_front();
      }
    }
    for (auto& c : displaced) c();
    return id;
  }
  void Finish(uint64_t id) {
    std::lock_guard lk(mu_);
    writing_conns_.remove_if([id](const auto& e) { return e.first == id; });
  }

  std::string id_, remote_;
  std::optional<netip::AddrPort> addr_;
  clock::ClockPtr clock_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  async::Channel<std::vector<uint8_t>> writer_;
  const bool unbuffered_;
  std::atomic<int> waiting_{0}, writing_{0};
  std::atomic<int64_t> last_seen_{0};
  std::atomic<bool> answered_{false};
  // The session's adopted mKCP connections (the newest kMaxAdopted), until one makes it trusted.
  static constexpr size_t kMaxAdopted = 8;
  mutable std::atomic<bool> trusted_{false};
  mutable std::mutex adopt_mu_;
  mutable std::vector<std::weak_ptr<mkcp::Conn>> conns_;  // under adopt_mu_
  const int64_t max_write_size_;
  const clock::Duration max_write_duration_;
  const int64_t max_simultaneous_;
  std::mutex mu_;
  std::list<std::pair<uint64_t, context::CancelFunc>> writing_conns_;
  uint64_t next_id_ = 0;
};

// The longest datagram a session hands on; longer ones are cut.
inline constexpr size_t kMaxDatagram = 2000;

// Every session as one packet socket for the mKCP listener. Its context must carry the clock the
// deadlines are points on.
class PacketAdapter final : public net::PacketConn,
                            public std::enable_shared_from_this<PacketAdapter> {
 public:
  struct Packet {
    std::shared_ptr<ServerSession> from;
    std::vector<uint8_t> data;
  };
  PacketAdapter(net::Executor ex, const context::Context& parent, net::NetAddrPtr local)
      : ex_(std::move(ex)), local_(std::move(local)), read_(16) {
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
  }

  // A received datagram, waiting for room; fails once the session or the adapter ended. A
  // datagram longer than kMaxDatagram is cut to that length.
  Task<Status> Deliver(const std::shared_ptr<ServerSession>& s, std::vector<uint8_t> d) {
    if (auto e = ctx_.Err()) co_return Fail(e);
    if (d.size() > kMaxDatagram) d.resize(kMaxDatagram);
    Packet p{s, std::move(d)};
    auto sent = co_await context::Run(s->Ctx(), read_.Send(std::move(p)));
    if (!sent) co_return Fail(sent.error());
    co_return Ok();
  }
  Status Add(const std::shared_ptr<ServerSession>& s) {
    std::lock_guard lk(mu_);
    if (ctx_.IsDone() || closed_) return Fail(net::ErrClosed());
    sessions_[s->ID()] = s;
    return Ok();
  }
  void Remove(const std::string& id) {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
  }

  net::Executor GetExecutor() const override { return ex_; }
  // The next datagram of any session, waiting until one comes, the adapter ends ("use of closed
  // network connection") or the read deadline passes ("i/o timeout"). A datagram longer than b
  // fills b and fails with "short buffer" (the count is then the size of b).
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto [c, stop] = WithDeadlineOf(true);
    auto p = co_await context::Run(c, read_.Receive());
    stop();
    if (!p) {
      if (ctx_.IsDone()) co_return Fail(net::ErrClosed());
      if (c.IsDone()) co_return Fail(net::ErrDeadlineExceeded());
      co_return Fail(p.error());
    }
    const size_t n = std::min(b.size(), p->data.size());
    std::copy_n(p->data.begin(), n, b.begin());
    if (n < p->data.size()) co_return Fail(ErrShortBuffer());
    co_return net::ReadFromResult{.n = n, .addr = p->from};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    co_return WriteNow(b, addr);
  }
  Status Close() override {
    cancel_();
    read_.Close();
    std::map<std::string, std::shared_ptr<ServerSession>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all = std::move(sessions_);
      sessions_.clear();
    }
    for (auto& [id, s] : all) s->Cancel();
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return local_; }
  // A deadline holds for the reads and writes that start after it is set; the zero time clears
  // it.
  Status SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    return Ok();
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    return Ok();
  }

 private:
  std::pair<context::Context, context::CancelFunc> WithDeadlineOf(bool read) const {
    std::lock_guard lk(mu_);
    const auto t = read ? read_deadline_ : write_deadline_;
    if (t == net::TimePoint{}) return {ctx_, [] {}};
    return context::WithDeadline(ctx_, t);
  }
  // Never waits: a passed write deadline or an ended adapter fail at once; a datagram for a
  // session that is not registered fails with the closed-connection error.
  Result<size_t> WriteNow(std::span<const uint8_t> b, const net::NetAddr& addr) {
    {
      std::lock_guard lk(mu_);
      if (write_deadline_ != net::TimePoint{} && ctx_.Clock()->Now() >= write_deadline_) {
        return Fail(net::ErrDeadlineExceeded());
      }
    }
    if (auto e = ctx_.Err()) return Fail(e);
    const auto* s = dynamic_cast<const ServerSession*>(&addr);
    std::shared_ptr<ServerSession> live;
    if (s) {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(s->ID()); it != sessions_.end() && it->second.get() == s) {
        live = it->second;
      }
    }
    if (!live) return Fail(net::ErrClosed());
    if (auto st = live->Write(b); !st) return Fail(st.error());
    return b.size();
  }

  net::Executor ex_;
  net::NetAddrPtr local_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  async::Channel<Packet> read_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
  bool closed_ = false;
  net::TimePoint read_deadline_{}, write_deadline_{};
};

}  // namespace orvane::transport::mekya
