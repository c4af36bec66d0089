// A DHCP offer is any datagram that reaches port 68 on the interface. Reading it must end within
// the datagram whatever the option lengths, accept only an offer to our transaction, and name
// exactly the IPv4 addresses of its DNS options (4 bytes each, in order).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/dhcp/dhcp.h"

using namespace orvane;

namespace {
constexpr uint32_t kXid = 0x1a2b3c4d;
constexpr size_t kFixed = 236;  // the fixed part before the magic cookie
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // With bit 0 of the first byte, the input is only the options: the fixed part and the cookie of
  // an offer to our transaction go in front, so the fuzzer spends its time on the options.
  std::vector<uint8_t> d;
  if (data[0] & 1) {
    d.assign(kFixed, 0);
    d[0] = 2;
    d[4] = kXid >> 24;
    d[5] = (kXid >> 16) & 0xff;
    d[6] = (kXid >> 8) & 0xff;
    d[7] = kXid & 0xff;
    const uint8_t cookie[4] = {99, 130, 83, 99};
    d.insert(d.end(), cookie, cookie + 4);
  }
  d.insert(d.end(), data + 1, data + size);
  auto servers = component::dhcp::ParseOffer(d, kXid);
  if (!servers) return 0;
  if (d.size() < kFixed + 4 || d[0] != 2) std::abort();
  // Walk the options again: the addresses must be exactly those of option 6.
  std::vector<netip::Addr> want;
  bool offer = false;
  for (size_t i = kFixed + 4; i < d.size();) {
    const uint8_t code = d[i++];
    if (code == 0) continue;
    if (code == 255) break;
    const size_t len = d[i++];
    if (code == 53 && len == 1) offer = d[i] == 2;
    if (code == 6) {
      for (size_t k = 0; k + 4 <= len; k += 4) {
        want.push_back(netip::AddrFrom4({d[i + k], d[i + k + 1], d[i + k + 2], d[i + k + 3]}));
      }
    }
    i += len;
  }
  if (!offer || *servers != want) std::abort();
  for (const auto& a : *servers) {
    if (!a.Is4()) std::abort();
  }
  return 0;
}
