#include "common/net/deadline/packet_conn.h"

#include "common/runtime/runtime.h"

#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace orvane::net::deadline {

using namespace asio::experimental::awaitable_operators;

// The one result slot shared by every read of the wrapper.
struct NetPacketConn::Slot {
  enum class State { kIdle, kInFlight, kResult };
  std::mutex mu;
  State state = State::kIdle;
  Kind kind = Kind::kReadFrom;
  // A stored ReadFrom: the datagram's bytes and sender, or the error.
  Result<std::pair<std::vector<uint8_t>, NetAddrPtr>> read_from{};
  // A stored WaitReadFrom, passed whole to the reader that takes it.
  std::optional<Result<Datagram>> wait_read;
  SignalPtr changed = std::make_shared<Signal>();  // fired when a result appears or is taken
  TimePoint deadline{};
  bool disable_pipe = false;
  bool in_read = false;

  void Changed() {
    changed->Fire();
    changed = std::make_shared<Signal>();
  }
};

NetPacketConn::NetPacketConn(PacketConnPtr pc, const clock::ClockPtr& clock)
    : ForwardingPacketConn(std::move(pc)),
      slot_(std::make_shared<Slot>()),
      pd_(PipeDeadline::New(next_->GetExecutor(), clock)) {}

template <NetPacketConn::Kind K, class R, class Direct>
Task<R> NetPacketConn::Read(size_t size, std::span<uint8_t> b, Direct direct) {
  for (;;) {
    auto sig = pd_->Wait();
    SignalPtr wait_for;
    bool go_direct = false, start = false;
    {
      std::lock_guard lk(slot_->mu);
      auto& s = *slot_;
      if (s.state == Slot::State::kResult && s.kind == K) {
        s.state = Slot::State::kIdle;
        s.Changed();
        if constexpr (K == Kind::kReadFrom) {
          auto r = std::move(s.read_from);
          if (!r) co_return Fail(r.error());
          // The rest of a datagram longer than b is dropped.
          size_t n = std::min(b.size(), r->first.size());
          if (n) std::memcpy(b.data(), r->first.data(), n);
          co_return ReadFromResult{n, std::move(r->second)};
        } else {
          auto r = std::move(*s.wait_read);
          s.wait_read.reset();
          co_return r;
        }
      }
      if (s.state != Slot::State::kIdle) {
        // A read in flight, or a result of the other kind that only its own kind may take.
        wait_for = s.changed;
      } else if (s.disable_pipe) {
        go_direct = true;
      } else if (s.deadline == TimePoint{}) {
        go_direct = true;
        s.in_read = true;
      } else if (sig->Fired()) {
        co_return Fail(ErrDeadlineExceeded());
      } else {
        s.state = Slot::State::kInFlight;
        s.kind = K;
        wait_for = s.changed;
        start = true;
      }
    }
    if (go_direct) {
      auto r = co_await direct();
      std::lock_guard lk(slot_->mu);
      slot_->in_read = false;
      co_return r;
    }
    if (start) {
      // Started outside the lock: the task may run at once on this thread.
      runtime::Spawn(
          next_->GetExecutor(),
          [slot = slot_, next = next_, size]() -> Task<void> {
            (void)size;  // only the copying reads take a buffer of it
            if constexpr (K == Kind::kReadFrom) {
              std::vector<uint8_t> buf(size);
              auto r = co_await next->ReadFrom(buf);
              std::lock_guard lk(slot->mu);
              if (r) {
                buf.resize(r->n);
                slot->read_from = std::pair{std::move(buf), std::move(r->addr)};
              } else {
                slot->read_from = Fail(r.error());
              }
              slot->state = Slot::State::kResult;
              slot->Changed();
            } else {
              auto r = co_await next->WaitReadFrom();
              std::lock_guard lk(slot->mu);
              slot->wait_read.emplace(std::move(r));
              slot->state = Slot::State::kResult;
              slot->Changed();
            }
          },
          "deadline packet read");
    }
    auto r = co_await (wait_for->Wait() || sig->Wait());
    if (r.index() == 1) co_return Fail(ErrDeadlineExceeded());
  }
}

Task<Result<ReadFromResult>> NetPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto next = next_;
  return Read<Kind::kReadFrom, Result<ReadFromResult>>(
      b.size(), b, [next, b]() { return next->ReadFrom(b); });
}

Task<Result<Datagram>> NetPacketConn::WaitReadFrom() {
  auto next = next_;
  return Read<Kind::kWaitReadFrom, Result<Datagram>>(0, {},
                                                     [next]() { return next->WaitReadFrom(); });
}

Status NetPacketConn::SetReadDeadline(TimePoint t) {
  return detail::SetReadDeadline(*slot_, *pd_, *next_, t);
}

bool NetPacketConn::ReaderReplaceable() const { return detail::ReaderReplaceable(*slot_); }

PacketConnPtr NewNetPacketConn(PacketConnPtr pc, const clock::ClockPtr& clock) {
  if (dynamic_cast<NetPacketConn*>(pc.get())) return pc;
  return std::make_shared<NetPacketConn>(std::move(pc), clock);
}

}  // namespace orvane::net::deadline
