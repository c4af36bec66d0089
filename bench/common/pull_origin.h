// The pieces of the benchmarks that pull a stream from an origin through a proxy: the origin
// (socat streaming zeros) and the reader's byte count.
#pragma once

#include <cstddef>
#include <string>

#include "tests/e2e/listener/listener_e2e.h"

namespace benchpull {

// Runs the python3 reader script py; the number it printed (0 when it printed nothing).
inline size_t PythonCount(const std::string& py) {
  auto r = velora::e2e::listen::Shell("python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\"");
  return r.out.empty() ? 0 : std::stoull(r.out);
}

// An origin on 127.0.0.1 that sends bytes zero bytes to every connection, then closes it.
inline velora::e2e::Child StartOrigin(int* port, size_t bytes) {
  return velora::e2e::StartPeer(
      [&](int p) {
        return velora::e2e::Child(
            {"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork",
             "SYSTEM:head -c " + std::to_string(bytes) + " /dev/zero"});
      },
      port);
}

}  // namespace benchpull
