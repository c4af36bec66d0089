// The pieces the two KCP benchmarks share: an iperf3 client run (tried again while the far end
// is still finishing the previous test), the figures of one measurement and their printed row.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/netip/netip.h"

namespace benchkcp {

inline orvane::netip::AddrPort Loopback(int port) {
  return orvane::netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

// iperf3 client against port for seconds; bits per second received (0 on failure).
inline double IperfOnce(int port, int seconds) {
  std::string cmd = "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " +
                    std::to_string(seconds) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  try {
    auto v = boost::json::parse(out);
    return v.at("end").at("sum_received").at("bits_per_second").to_number<double>();
  } catch (...) {
    std::fprintf(stderr, "iperf3 gave no result: %s\n", out.substr(0, 400).c_str());
    return 0;
  }
}

// The server end may still be finishing the previous test (its connections close only when the
// tunnel times them out): a run that moved nothing is tried again after a pause.
inline double Iperf(int port, int seconds) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (double bps = IperfOnce(port, seconds); bps > 0) return bps;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  return 0;
}

struct Run {
  double bps = 0;
  double cpu = 0;
};

inline void Print(const char* name, const Run& r, int seconds) {
  double bytes = r.bps / 8 * seconds;
  std::printf("%-28s %8.1f Mbit/s   CPU %.2f s   %.2f ns/byte\n", name, r.bps / 1e6, r.cpu,
              bytes > 0 ? r.cpu * 1e9 / bytes : 0.0);
}

}  // namespace benchkcp
