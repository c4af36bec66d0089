// The cache file's records are read back from a file that anything may have damaged: decoding
// must never crash, and a record that decodes whole must survive a write and a read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "component/profile/cachefile/msgpack.h"

using namespace orvane::component::profile::cachefile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  EtagWithHash tag;
  if (Decode(s, &tag)) {
    EtagWithHash again;
    if (!Decode(Encode(tag), &again) || !(again == tag)) std::abort();
  }
  StorageData storage;
  if (Decode(s, &storage)) {
    StorageData again;
    if (!Decode(Encode(storage), &again) || !(again == storage)) std::abort();
  }
  return 0;
}
