// Working read deadlines for packet connections that are not operating-system sockets (user-space
// associations carried inside other protocols). The same design as the stream Conn: while a read
// deadline is set, each read runs in a background task and the caller waits for its result or the
// deadline; a late result is kept for the next read of the same kind (ReadFrom or WaitReadFrom),
// so no datagram is lost. Without a deadline reads go straight to the wrapped connection. A
// deadline set while a direct read is blocked goes to the wrapped connection, and from then on
// the wrapper steps aside for good. SetDeadline is not intercepted.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "common/net/deadline/deadline.h"
#include "common/net/packet/packet.h"

namespace orvane::net::deadline {

class NetPacketConn final : public ForwardingPacketConn, public packet::Enhanced {
 public:
  // Deadlines are points on clock.
  explicit NetPacketConn(PacketConnPtr pc, const clock::ClockPtr& clock);

  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<Datagram>> WaitReadFrom() override;
  Status SetReadDeadline(TimePoint t) override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  struct Slot;
  enum class Kind { kReadFrom, kWaitReadFrom };
  template <Kind K, class R, class Direct>
  Task<R> Read(size_t size, std::span<uint8_t> b, Direct direct);

  std::shared_ptr<Slot> slot_;
  std::shared_ptr<PipeDeadline> pd_;
};

// Read deadlines for pc, points on clock (one layer: a NetPacketConn is returned as it is).
PacketConnPtr NewNetPacketConn(PacketConnPtr pc, const clock::ClockPtr& clock);
// The same for a connection with WaitReadFrom; the result always offers it natively.
inline PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc,
                                          const clock::ClockPtr& clock) {
  return NewNetPacketConn(std::move(pc), clock);
}

}  // namespace orvane::net::deadline
