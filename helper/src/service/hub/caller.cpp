#include "helper/src/service/hub/caller.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velora::helper {

namespace {

namespace ip = boost::asio::ip;

// An address and port as the kernel prints them in its tables: the address as 32-bit words of its
// network-order bytes, each in the processor's order and upper-case hex, then the port.
std::string KernelForm(const ip::tcp::endpoint& ep, bool v6) {
  std::string out;
  char word[16];
  auto append = [&](const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
      uint32_t w;
      std::memcpy(&w, bytes + i, 4);
      std::snprintf(word, sizeof(word), "%08X", w);
      out += word;
    }
  };
  ip::address addr = ep.address();
  if (v6) {
    const auto b = addr.is_v4() ? ip::make_address_v6(ip::v4_mapped, addr.to_v4()).to_bytes()
                                : addr.to_v6().to_bytes();
    append(b.data(), b.size());
  } else {
    if (!addr.is_v4()) {
      if (!addr.to_v6().is_v4_mapped()) return "";
      addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    }
    const auto b = addr.to_v4().to_bytes();
    append(b.data(), b.size());
  }
  std::snprintf(word, sizeof(word), ":%04X", static_cast<unsigned>(ep.port()));
  return out + word;
}

std::optional<uint32_t> FindIn(std::string_view table_path, const ip::tcp::endpoint& client,
                               const ip::tcp::endpoint& server) {
  const bool v6 = table_path.ends_with('6');
  const std::string want_local = KernelForm(client, v6), want_remote = KernelForm(server, v6);
  if (want_local.empty() || want_remote.empty()) return std::nullopt;
  std::ifstream f{std::string(table_path)};
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    unsigned long long uid = 0, timeout = 0, inode = 0;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local != want_local || remote != want_remote) continue;
    // Only a socket that still exists has a real owner: entries that wait out their time show
    // uid 0 and no inode.
    if (inode == 0 || uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> find_tcp_socket_owner(const ip::tcp::endpoint& client,
                                              const ip::tcp::endpoint& server) {
  if (auto uid = FindIn("/proc/net/tcp", client, server)) return uid;
  return FindIn("/proc/net/tcp6", client, server);
}

}  // namespace velora::helper
