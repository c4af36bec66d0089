// The user-space stack's TCP congestion controllers over simulated paths: one bulk transfer per
// controller and path, all in this process on a manual clock (so the figures are path time, not
// this machine's speed). Prints goodput in Mbit/s with what the path lost and what was resent.
//
//   bench_ipstack [seconds of path time per run, default 30]
#include <cstdio>
#include <cstdlib>

#include "component/ipstack/link_testing.h"

namespace {

using namespace std::chrono_literals;
using orvane::component::ipstack::Congestion;
namespace t = orvane::component::ipstack::testing;

struct Named {
  const char* name;
  Congestion c;
};
constexpr Named kControllers[] = {
    {"cubic", Congestion::kCubic}, {"reno", Congestion::kReno}, {"bbr", Congestion::kBbr}, {"bbr3", Congestion::kBbr3}};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  struct Path {
    uint64_t mbps;
    int rtt_ms;
    double loss;
  } paths[] = {{20, 50, 0}, {20, 50, 0.001}, {20, 50, 0.01}, {20, 50, 0.02}, {50, 50, 0.01}, {20, 200, 0.01}};
  std::printf("| path (rate, RTT, loss each way) |");
  for (const auto& n : kControllers) std::printf(" %s |", n.name);
  std::printf("\n|---|---|---|---|---|\n");
  for (const auto& p : paths) {
    t::SimPath shape;
    shape.rate_bps = p.mbps * 1'000'000;
    shape.delay = std::chrono::milliseconds(p.rtt_ms / 2);
    // One BDP of queue at the bottleneck.
    shape.queue_bytes = static_cast<size_t>(shape.rate_bps / 8 * p.rtt_ms / 1000);
    shape.loss = p.loss;
    std::printf("| %llu Mbit/s, %d ms, %.1f %% |", static_cast<unsigned long long>(p.mbps), p.rtt_ms, p.loss * 100);
    for (const auto& n : kControllers) {
      const auto r = t::RunTransfer(n.c, shape, std::chrono::seconds(seconds));
      const double resent = r.segments ? 100.0 * static_cast<double>(r.retransmitted) / static_cast<double>(r.segments) : 0;
      std::printf(" %.1f (resent %.1f %%) |", r.mbps, resent);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
