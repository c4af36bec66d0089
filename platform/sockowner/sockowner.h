// Who serves a loopback TCP port: the users that own the listening sockets a connection to
// 127.0.0.1 and that port can reach, read from the kernel's socket tables of this network
// namespace (/proc/net/tcp and /proc/net/tcp6). Any local user may listen on a free port above
// 1023, so a client that must talk to a service of the administrator looks at the owner before
// it believes an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora::platform {

// The owner of every listening socket bound to 127.0.0.1, to every IPv4 address, to every IPv6
// address (which takes IPv4 connections too unless it is IPv6-only) or to ::ffff:127.0.0.1 on
// the port; empty when none listens. `tables` replaces the two tables, for tests.
std::vector<uint32_t> LoopbackListenerOwners(
    uint16_t port, const std::vector<std::string>& tables = {"/proc/net/tcp", "/proc/net/tcp6"});

// Whether something listens on the port and every such socket belongs to the user.
bool LoopbackPortServedOnlyBy(uint16_t port, uint32_t uid);

}  // namespace velora::platform
