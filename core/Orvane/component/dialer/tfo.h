// A TCP fast-open connection: the real connect happens on the first write, whose bytes travel
// with the connection request. The connection can connect for 5 seconds after it was made; a read
// before that waits for the first write and fails with "unexpected EOF" when it never comes.
#pragma once

#include <functional>
#include <span>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/dialer/socket.h"

namespace orvane::component::dialer {

using clock::ClockPtr;
using clock::ManualClock;
using clock::TimePoint;

inline constexpr auto kFastOpenLife = std::chrono::seconds(5);

// "unexpected EOF"
const Error& ErrUnexpectedEOF();

// The deferred connect: given the connection's own context and the first bytes.
using DeferredDial = std::function<boost::asio::awaitable<Result<net::ConnPtr>>(
    const context::Context& ctx, std::span<const uint8_t> early)>;

net::ConnPtr NewTFOConn(const net::Executor& ex, ClockPtr clock, DeferredDial dial);

// The connection for network and addr with a copy of the prepared socket dialer.
net::ConnPtr DialTFO(const net::Executor& ex, ClockPtr clock, std::string network,
                     netip::AddrPort addr, SocketDialer d);

// Whether the system lacks fast open (fixed at start; Linux always has it).
bool DisableTFO();

}  // namespace orvane::component::dialer
