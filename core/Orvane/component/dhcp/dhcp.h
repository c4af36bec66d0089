// The DNS servers a network's DHCP server hands out: one DHCPDISCOVER (broadcast flag, parameter
// request for option 6) on the named interface, the matching DHCPOFFER's option 6.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace orvane::component::dhcp {

// A DHCPDISCOVER from the hardware address with the transaction id.
std::vector<uint8_t> BuildDiscover(std::span<const uint8_t, 6> hwaddr, uint32_t xid);

// The option-6 addresses of a datagram when it is a DHCPOFFER for xid: nothing when it is not
// (does not parse, another message type or id); an empty list when it carries no servers.
// 4-byte entries give IPv4 addresses.
std::optional<std::vector<netip::Addr>> ParseOffer(std::span<const uint8_t> datagram, uint32_t xid);

// A UDP socket on 0.0.0.0:68 bound to the interface, able to broadcast; its deadlines follow clock.
Result<net::PacketConnPtr> ListenDHCPClient(const boost::asio::any_io_executor& ex,
                                            const std::string& ifname, clock::ClockPtr clock);

// "DHCP not responding" when ctx ends before an offer arrives; "DNS option not found" when the
// offer names no server.
boost::asio::awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(
    const context::Context& ctx, const std::string& ifname);

const Error& ErrNotResponding();
const Error& ErrNoDNSOption();

// The interface's first IPv4 address with its prefix ("interface not found" when there is none
// of that name).
Result<netip::Prefix> InterfaceIPv4(const std::string& ifname);

}  // namespace orvane::component::dhcp
