// Process lookup: which local program owns a connection that reaches the engine, for process
// rules and connection records. The system's socket tables are read through a ProcessFinder
// (platform/process); this package holds the lookup mode, the reader of the Windows owner-PID
// tables (a pure function over the table bytes) and the engine-facing operations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/netip/netip.h"
#include "constant/metadata.h"
#include "platform/process/process.h"

namespace orvane::component::process {

enum class FindProcessMode : int32_t { kStrict = 0, kAlways = 1, kOff = 2 };

// "strict", "always" or "off" in any case; else "invalid find process mode".
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);
// "always" for 1, "off" for 2, "strict" for anything else.
std::string_view String(FindProcessMode m);

const Error& ErrInvalidNetwork();  // "invalid network"
const Error& ErrNotFound();        // "process not found"

// Where the fields of one row of a Windows owner-PID table lie (byte offsets); tcp_state is -1
// for the UDP tables, which have no state column.
struct Searcher {
  int item_size, port, ip, ip_size, pid, tcp_state;
};
Searcher NewSearcher(bool ipv4, bool tcp);

// Searches a Windows owner-PID table (a 32-bit row count in machine order, then the rows) for the
// row of the local endpoint (ip, port): TCP rows only when established; a UDP row bound to the
// unspecified address serves any ip. Row addresses are unmapped, ip is compared as given. The
// count is trusted only as far as the bytes present hold rows.
Result<uint32_t> SearchTable(const Searcher& s, std::span<const uint8_t> table,
                             const netip::Addr& ip, uint16_t port);

// The address family a Windows lookup uses: IPv4 for an IPv4 or absent address, else IPv6.
bool UseIPv4Table(const netip::Addr& ip);

// ":System Idle Process" for 0, ":System" for 4; empty for any other process (looked up).
std::string_view SpecialProcessPath(uint32_t pid);

struct Owner {
  uint32_t uid = 0;
  std::string path;
};

// The engine's lookup: FindProcessName over the platform's finder, FindPackageName (which this
// platform does not offer).
class Finder {
 public:
  explicit Finder(std::shared_ptr<velora::platform::ProcessFinder> finder)
      : finder_(std::move(finder)) {}
  // network is "tcp" or "udp" (any other text: "invalid network"); remote, when known, is the
  // connection's other end (the engine's inbound address), which tells apart connections that
  // share a local port.
  Result<Owner> FindProcessName(std::string_view network, const netip::Addr& src_ip,
                                uint16_t src_port, const netip::AddrPort& remote = {}) const;
  // Fills Process (the path's last element), ProcessPath and Uid of m from its source (and its
  // inbound address as the socket's remote end).
  Status Fill(constant::Metadata& m) const;
  Result<std::string> FindPackageName(const constant::Metadata& m) const;

 private:
  std::shared_ptr<velora::platform::ProcessFinder> finder_;
};

}  // namespace orvane::component::process
