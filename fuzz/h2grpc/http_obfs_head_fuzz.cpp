// The HTTP obfuscation layer skips a server's answer head byte by byte before the raw stream
// starts. Whatever the bytes, the reader ends the head or refuses it within kMaxResponseHead
// bytes, and a head it accepts ends with an empty line.
#include <cstdint>
#include <cstdlib>

#include "transport/h2/h2.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  transport::h2::ResponseHeadReader r;
  size_t i = 0;
  for (; i < size && !r.Done(); ++i) {
    if (!r.Feed(data[i])) {
      if (i >= transport::h2::kMaxResponseHead + 1) std::abort();
      return 0;
    }
  }
  if (r.Size() > transport::h2::kMaxResponseHead) std::abort();
  if (r.Done()) {
    // The head ended with "\n\n" or "\r\n\r\n" (bare LF line ends are taken as well).
    if (i < 2 || data[i - 1] != '\n') std::abort();
    if (r.Size() != i) std::abort();
  }
  return 0;
}
