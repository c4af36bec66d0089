// smux sessions (versions 1 and 2) reading a hostile peer; see session_fuzz.h.
#include "session_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return muxfuzz::Run(data, size, false);
}
