/*
 * Builds the wrappers that give a packet connection a buffer-owning read, a write lock or a held
 * owner. The locking and owner-holding factories enhance the connection first, so their layer sits
 * on one whose WaitReadFrom is its own. On a UDP socket that read waits for readiness and then
 * receives without blocking, with its deadline in rd_ and Close signalled through closed_. The
 * locked write and the owner-holding operations copy the shared pointers they need into their own
 * frames.
 */
#include "common/net/packet/packet.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/netip/netip.h"

namespace orvane::net::packet {

namespace {
// Errors come back as a value rather than an exception, so WaitReadFrom can work out why its wait
// ended.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Awaits op with holders kept alive in this frame until op has returned.
template <class T>
Task<T> Holding(std::shared_ptr<const void> ref, PacketConnPtr next, Task<T> op) {
  co_return co_await std::move(op);
}
}  // namespace

PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (!pc) return pc;
  const PacketConn& inner = *pc;
  // typeid matches UDPConn exactly; a class derived from it falls through to the checks below.
  if (typeid(inner) == typeid(UDPConn)) {
    return std::make_shared<EnhanceUDPConn>(std::static_pointer_cast<UDPConn>(std::move(pc)));
  }
  if (dynamic_cast<Enhanced*>(pc.get())) return pc;
  return std::make_shared<EnhancePacketConn>(std::move(pc));
}

PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

NetAddrPtr SenderAddr(const sockaddr* sa, socklen_t len) {
  // The family names the layout, and len must cover it before the cast is read; a short address
  // ends up as null.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netip::UDPAddrFrom(netip::AddrPort(netip::AddrFrom4(b), ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    netip::Addr a = netip::AddrFrom16(b);
    if (in6->sin6_scope_id != 0) a = a.WithZone(std::to_string(in6->sin6_scope_id));
    return netip::UDPAddrFrom(netip::AddrPort(a, ntohs(in6->sin6_port)));
  }
  return nullptr;
}

// ---- generic path ------------------------------------------------------------------------------

Task<Result<Datagram>> EnhancePacketConn::WaitReadFrom() {
  buf::Buffer b = buf::NewPacket();
  auto r = co_await next_->ReadFrom(b.FreeBytes());
  if (!r) co_return Fail(r.error());
  if (r->n == 0) co_return Datagram{buf::Buffer{}, std::move(r->addr)};  // buffer back at once
  b.Extend(r->n);
  co_return Datagram{std::move(b), std::move(r->addr)};
}

// ---- UDP socket path ---------------------------------------------------------------------------

EnhanceUDPConn::EnhanceUDPConn(std::shared_ptr<UDPConn> c)
    : ForwardingPacketConn(c), udp_(std::move(c)), rd_(udp_->GetExecutor(), udp_->Clock()) {}

Status EnhanceUDPConn::Close() {
  // Set before the close: the wait that the close aborts then finds the flag and reports ErrClosed
  // rather than ErrCanceled.
  closed_.store(true);
  return next_->Close();
}

Status EnhanceUDPConn::SetReadDeadline(TimePoint t) {
  // rd_ may be touched only on the executor, hence the dispatch; self keeps the wrapper alive
  // until it has run.
  asio::dispatch(udp_->GetExecutor(), [self = shared_from_this(), t] { self->rd_.Set(t); });
  return next_->SetReadDeadline(t);
}

Status EnhanceUDPConn::SetDeadline(TimePoint t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return next_->SetWriteDeadline(t);
}

Task<Result<Datagram>> EnhanceUDPConn::WaitReadFrom() {
  auto laddr = udp_->LocalAddr();
  auto fail = [&](const Error& e) { return OpError("read", "udp", laddr, nullptr, e); };
  auto& sock = udp_->Socket();
  for (;;) {
    if (closed_.load() || !sock.is_open()) co_return Fail(fail(ErrClosed()));
    // An expired deadline fails the read even when a datagram is already queued.
    if (rd_.Expired()) co_return Fail(fail(ErrDeadlineExceeded()));
    // Wait for readability first, so no task ever sits inside a blocking receive.
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    auto [ec] = co_await sock.async_wait(asio::socket_base::wait_read,
                                         asio::bind_cancellation_slot(rd_.Begin(outer), kTuple));
    auto why = rd_.End();
    if (ec) {
      // Close, deadline and caller cancellation can all surface as operation_aborted, so the more
      // specific causes are tested first.
      if (closed_.load() || !sock.is_open()) co_return Fail(fail(ErrClosed()));
      if (why == OpDeadline::Reason::kDeadline) co_return Fail(fail(ErrDeadlineExceeded()));
      if (ec == asio::error::operation_aborted) co_return Fail(fail(ErrCanceled()));
      co_return Fail(fail(SysError("recvfrom", ec)));
    }
    // Taken only once the socket is readable, so a waiting reader holds no pooled buffer.
    buf::Buffer b = buf::NewPacket();
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = ::recvfrom(sock.native_handle(), b.FreeBytes().data(), b.FreeLen(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;  // someone else took it
      co_return Fail(fail(SysError("recvfrom", std::error_code(err, std::system_category()))));
    }
    auto addr = SenderAddr(reinterpret_cast<const sockaddr*>(&from), from_len);
    // For UDP, zero is a real, empty datagram and not the end of a stream.
    if (n == 0) co_return Datagram{buf::Buffer{}, std::move(addr)};
    b.Extend(static_cast<size_t>(n));
    co_return Datagram{std::move(b), std::move(addr)};
  }
}

// ---- thread-safe and owner-holding wrappers ----------------------------------------------------

Task<Result<size_t>> ThreadSafePacketConn::WriteTo(std::span<const uint8_t> b,
                                                   const NetAddr& addr) {
  // Copies in the frame let a write that is waiting for the lock outlive the wrapper; g is
  // declared last, so it unlocks before access is released.
  auto access = access_;
  auto next = next_;
  auto g = co_await access->Lock();
  if (!g) co_return Fail(g.error());
  co_return co_await next->WriteTo(b, addr);  // the guard unlocks on every way out
}

Task<Result<ReadFromResult>> RefPacketConn::ReadFrom(std::span<uint8_t> b) {
  // This is a plain function, not a coroutine: ref_ and next_ are copied at the call, so the
  // returned task can start after the wrapper is gone.
  return Holding(ref_, next_, next_->ReadFrom(b));
}
Task<Result<size_t>> RefPacketConn::WriteTo(std::span<const uint8_t> b, const NetAddr& addr) {
  return Holding(ref_, next_, next_->WriteTo(b, addr));
}
Task<Result<Datagram>> RefPacketConn::WaitReadFrom() {
  return Holding(ref_, next_, next_->WaitReadFrom());
}

}  // namespace orvane::net::packet
