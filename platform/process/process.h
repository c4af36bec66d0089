// Which local program owns a socket: the system's table of sockets (address, port, state, owner)
// and the program behind the owner. On Windows that is the owner-PID socket table and the process
// image name; on Linux the /proc/net socket tables give the socket's inode and user, and the
// process holding that inode among its open files gives the program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace velora::platform {

struct SocketOwner {
  uint32_t uid = 0;
  std::string path;  // the program's executable file
};

class ProcessFinder {
 public:
  virtual ~ProcessFinder() = default;
  // The owner of the local socket bound to (ip, port): an established connection for "tcp", a
  // bound socket for "udp" (one bound to the unspecified address serves any ip). A local port is
  // unique only together with the remote end (one ephemeral port serves connections to several
  // servers), so a caller that knows the socket's remote end (the engine's own inbound address)
  // passes it and a row with another remote end is not taken. Errors: "invalid network",
  // "process not found", or the system's.
  virtual orvane::Result<SocketOwner> FindProcessName(
      std::string_view network, const orvane::netip::Addr& ip, uint16_t port,
      const orvane::netip::AddrPort& remote = {}) = 0;
};

const orvane::Error& ErrInvalidNetwork();   // "invalid network"
const orvane::Error& ErrProcessNotFound();  // "process not found"

// Reads the tables under root (default "/proc").
std::unique_ptr<ProcessFinder> NewLinuxProcessFinder(std::string root = "/proc");

// A fake for tests: answers the stored owner or error and remembers the last question.
class FakeProcessFinder final : public ProcessFinder {
 public:
  orvane::Result<SocketOwner> FindProcessName(std::string_view network,
                                              const orvane::netip::Addr& ip, uint16_t port,
                                              const orvane::netip::AddrPort& remote = {}) override {
    last_remote = remote;
    last_network = std::string(network);
    last_ip = ip;
    last_port = port;
    ++calls;
    if (err) return orvane::Fail(err);
    return owner;
  }
  SocketOwner owner;
  orvane::Error err;
  std::string last_network;
  orvane::netip::Addr last_ip;
  uint16_t last_port = 0;
  orvane::netip::AddrPort last_remote;
  int calls = 0;
};

// One row of a /proc/net/{tcp,tcp6,udp,udp6} table.
struct ProcNetRow {
  orvane::netip::Addr local;
  uint16_t port = 0;
  orvane::netip::Addr remote;
  uint16_t remote_port = 0;
  uint8_t state = 0;  // 1 established (TCP); UDP sockets show 7 (unconnected) or 1
  uint32_t uid = 0;
  uint64_t inode = 0;
};
// Parses a table's text; lines that do not parse are skipped. Addresses are written by the kernel
// as 32-bit words in the machine's byte order.
std::vector<ProcNetRow> ParseProcNet(std::string_view text);

// The inode of a "socket:[N]" link target, or 0.
uint64_t SocketInode(std::string_view link);

}  // namespace velora::platform
