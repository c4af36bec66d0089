#include "platform/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velora::platform {

namespace {

// An address as the kernel prints it: 32-bit words of the network-order bytes, each in the
// processor's order, in upper-case hex.
std::string KernelWords(const unsigned char* bytes, size_t n) {
  std::string out;
  char word[16];
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof(word), "%08X", w);
    out += word;
  }
  return out;
}

std::string V4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return KernelWords(reinterpret_cast<const unsigned char*>(&a), 4);
}

std::string V6(const char* text) {
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  return KernelWords(reinterpret_cast<const unsigned char*>(&a), 16);
}

constexpr const char* kListen = "0A";

}  // namespace

std::vector<uint32_t> LoopbackListenerOwners(uint16_t port,
                                             const std::vector<std::string>& tables) {
  char portText[8];
  std::snprintf(portText, sizeof(portText), ":%04X", static_cast<unsigned>(port));
  const std::vector<std::string> reach = {
      V4("127.0.0.1") + portText, V4("0.0.0.0") + portText, V6("::") + portText,
      V6("::ffff:127.0.0.1") + portText, V6("::ffff:0.0.0.0") + portText};
  std::vector<uint32_t> owners;
  for (const auto& path : tables) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retransmits;
      unsigned long long uid = 0;
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
        continue;
      }
      if (state != kListen) continue;
      bool reaches = false;
      for (const auto& r : reach) reaches = reaches || local == r;
      // An owner beyond 32 bits cannot be read: count it as nobody's.
      if (reaches) owners.push_back(uid > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(uid));
    }
  }
  return owners;
}

bool LoopbackPortServedOnlyBy(uint16_t port, uint32_t uid) {
  const auto owners = LoopbackListenerOwners(port);
  if (owners.empty()) return false;
  for (uint32_t o : owners) {
    if (o != uid) return false;
  }
  return true;
}

}  // namespace velora::platform
