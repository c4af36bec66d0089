// Reads arbitrary bytes as a succinct domain set; whatever is accepted must answer lookups and
// list its keys without reading out of bounds, and write back to the same bytes it came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "component/trie/domain_set.h"

using orvane::component::trie::BinReader;
using orvane::component::trie::DomainSet;
using orvane::component::trie::StringWriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BinReader r({data, size});
  auto set = DomainSet::ReadBin(r);
  if (!set) return 0;
  for (const char* name : {"a", "example.com", "x.y.z", "A.B", "\xc3\xa9.fr", "..", "*"}) {
    (void)(*set)->Has(name);
  }
  size_t n = 0;
  (*set)->Foreach([&](const std::string& p) {
    (void)(*set)->Has(p);
    return ++n < 64;
  });
  StringWriter w;
  (void)(*set)->WriteBin(w);
  if (w.out != std::string(reinterpret_cast<const char*>(data), r.Offset())) __builtin_trap();
  return 0;
}
