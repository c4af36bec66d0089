// Who is calling: maps a loopback TCP connection to the processes at its other end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/errors/error.h"

namespace velora::helper {

// The inode of the IPv4 TCP socket whose local end is peer_ip:peer_port and whose remote end is
// local_ip:local_port (addresses in host order), read from /proc/net/tcp.
std::optional<uint64_t> find_tcp_socket_inode(uint32_t peer_ip, uint16_t peer_port,
                                              uint32_t local_ip, uint16_t local_port);
// Every process that holds the socket with that inode.
std::vector<pid_t> processes_holding_socket(uint64_t inode);
// Succeeds when the connection's client end is held only by processes that run `expected`
// (compared as the same file, so links and symlinks to it count).
orvane::Status check_caller(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip,
                            uint16_t local_port, const std::filesystem::path& expected);

}  // namespace velora::helper
