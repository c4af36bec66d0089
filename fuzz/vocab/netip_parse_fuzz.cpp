// Address texts come from configuration, peers and HTTP requests: the parsers must never crash,
// and whatever they accept must print to a text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/utils/ranges.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto a = netip::ParseAddr(s)) {
    auto again = netip::ParseAddr(a->String());
    if (!again || *again != *a) std::abort();
  }
  if (auto ap = netip::ParseAddrPort(s)) {
    auto again = netip::ParseAddrPort(ap->String());
    if (!again || *again != *ap) std::abort();
  }
  if (auto p = netip::ParsePrefix(s)) {
    auto again = netip::ParsePrefix(p->String());
    if (!again || *again != *p) std::abort();
    if (!p->Masked().Contains(p->Masked().addr())) std::abort();
  }
  if (auto hp = netip::SplitHostPort(s)) {
    if (hp->host.size() + hp->port.size() > s.size()) std::abort();
  }
  if (auto r = utils::NewUnsignedRanges<uint16_t>(s)) {
    auto again = utils::NewUnsignedRanges<uint16_t>(r->String());
    if (!again || again->Merge() != r->Merge()) std::abort();
  }
  return 0;
}
