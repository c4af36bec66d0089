// Who is calling: the user that owns the client end of a loopback TCP connection.
//
// The kernel records the user that created each socket; /proc/net/tcp and /proc/net/tcp6 show it
// for every connection of the network namespace. The helper serves users, not programs: any
// program a user runs can act for that user (it can load code into that user's other programs),
// so the user is what a request is judged by.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace velora::helper {

// The user id of the live TCP socket whose local end is `client` and whose remote end is
// `server`, looked up in the socket tables (IPv4, and IPv6 with IPv4-mapped addresses for an
// IPv6 socket that reached an IPv4 address). Entries without a socket behind them (closed,
// waiting out their time) show no real owner and never match.
std::optional<uint32_t> find_tcp_socket_owner(const boost::asio::ip::tcp::endpoint& client,
                                              const boost::asio::ip::tcp::endpoint& server);

}  // namespace velora::helper
