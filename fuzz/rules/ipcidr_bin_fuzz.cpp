// Reads arbitrary bytes as an IP range set and searches it.
#include <cstddef>
#include <cstdint>

#include "common/netip/netip.h"
#include "component/cidr/ipcidr_set.h"

using orvane::component::cidr::IpCidrSet;
using orvane::component::trie::BinReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BinReader r({data, size});
  auto set = IpCidrSet::ReadBin(r);
  if (!set) return 0;
  for (const char* ip :
       {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "::ffff:1.2.3.4", "2001:db8::1"}) {
    (void)(*set)->IsContainForString(ip);
  }
  size_t n = 0;
  (*set)->Foreach([&](const orvane::netip::Prefix&) { return ++n < 256; });
  (void)(*set)->Merge();
  (void)(*set)->IsContainForString("10.0.0.1");
  return 0;
}
