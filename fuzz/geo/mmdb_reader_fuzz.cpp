// The country and ASN databases are files an update server (or the user) puts in the home
// directory. The input is such a file: it is written to a scratch path and opened, its kind read
// from its database type, and a few IPv4 and IPv6 addresses are looked up as a country database
// and as an ASN one, then it is verified.
// Checks: no crash; the answers are texts (no assertion beyond the sanitizers).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "component/mmdb/mmdb.h"

using namespace orvane::component::mmdb;

// libmaxminddb 1.7.1's MMDB_open keeps a record list it decoded while checking a damaged file
// (its own leak, inside the library's open; nothing of it reaches our side to free). Leaks of
// our lookups still count. The library has no frame pointers: allocations are traced the slow
// way, so that the open is seen in their stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:MMDB_open\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/mmdb-reader-fuzz-" + std::to_string(::getpid()) + ".mmdb";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto r = Reader::Open(path);
  if (!r) return 0;
  (void)KindOf((*r)->DatabaseType());
  static const uint8_t kV4[][4] = {{1, 0, 0, 1}, {8, 8, 8, 8}, {127, 0, 0, 1}, {255, 255, 255, 255}};
  static const uint8_t kV6[][16] = {{0x20, 0x01, 0x0d, 0xb8}, {0x24, 0x08}, {}};
  IPReader ip = NewIPReader(*r);
  ASNReader asn{*r};
  for (uint8_t k = 0; k < 3; ++k) {
    IPReader as_kind{*r, k};
    for (const auto& a : kV4) {
      (void)as_kind.LookupCode(a);
      if (k == 0) (void)asn.LookupASN(a);
    }
    for (const auto& a : kV6) {
      (void)as_kind.LookupCode(a);
      if (k == 0) (void)asn.LookupASN(a);
    }
  }
  (void)ip.LookupCode(kV4[0]);
  (void)Verify(path);
  return 0;
}
