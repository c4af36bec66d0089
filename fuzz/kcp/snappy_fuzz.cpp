// The Snappy framing reader of the kcptun compression layer on hostile input, fed in pieces.
#include <cstdint>

#include "transport/kcptun/comp_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::transport::kcptun::SnappyReader r;
  size_t step = size ? (data[0] % 64) + 1 : 1;
  for (size_t off = 0; off < size; off += step) {
    if (!r.Feed(std::span(data + off, std::min(step, size - off)))) break;
    if (r.Out().size() > (1 << 20)) r.Out().clear();
  }
  return 0;
}
