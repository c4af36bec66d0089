#include "common/runtime/socket_states.h"

#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace orvane::runtime {
namespace {

using asio::ip::udp;

// A UDP socket whose event-loop state can be located.
class Probe : public udp::socket {
 public:
  using udp::socket::basic_datagram_socket;
  uintptr_t State() {
    return reinterpret_cast<uintptr_t>(impl_.get_implementation().reactor_data_);
  }
};

constexpr int kSockets = 64;
constexpr uintptr_t kPage = 4096;

// A sanitizer's allocator keeps allocations of one size together, so without a reserve a burst's
// states do not scatter there: the spread that the reserve prevents only shows with the C
// library's allocator.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif
#else
constexpr bool kSanitizerHeap = false;
#endif

// A burst on one worker: kSockets sockets, with the burst's own 4 KiB allocation made between
// each two, as connections do.
struct Burst {
  std::vector<std::unique_ptr<Probe>> sockets;
  std::vector<std::unique_ptr<char[]>> between;
  // The heap pages the sockets' states lie on.
  size_t Pages() const {
    std::set<uintptr_t> pages;
    for (const auto& s : sockets) pages.insert(s->State() / kPage);
    return pages.size();
  }
};

void Open(EventLoop& loop, Burst& b) {
  for (int i = 0; i < kSockets; ++i) {
    auto s = std::make_unique<Probe>(loop.Context());
    s->open(udp::v4());
    b.sockets.push_back(std::move(s));
    b.between.push_back(std::make_unique<char[]>(kPage));
  }
}

// Without a reserve each state lands beside the burst's memory (a page each), so the pages stay
// resident for as long as the loop pools the states; with one they share a few pages made before.
// The unreserved case runs first, and its memory stays allocated until the end so that the
// reserved case cannot reuse its freed holes: it shows the fixture tells the two apart.
TEST(SocketStates, AReserveKeepsABurstsStatesOnAFewPages) {
  struct Case {
    const char* name;
    size_t reserve;
    size_t min_pages, max_pages;
  };
  const Case cases[] = {
      {"no reserve", 0, kSanitizerHeap ? 1 : kSockets * 3 / 4, kSockets},
      {"reserve", kSockets, 1, 8},
  };
  std::vector<std::unique_ptr<WorkerPool>> pools;
  std::vector<Burst> bursts(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& pool = *pools.emplace_back(std::make_unique<WorkerPool>(1));
    ReserveSocketStates(pool, c.reserve);
    Burst& b = bursts[i];
    Open(pool.At(0), b);
    EXPECT_GE(b.Pages(), c.min_pages);
    EXPECT_LE(b.Pages(), c.max_pages);

    // A reserved state serves its socket like a fresh one: a datagram arrives through the loop.
    Probe& rx = *b.sockets[0];
    Probe& tx = *b.sockets[1];
    rx.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::promise<size_t> got;
    char buf[16];
    rx.async_receive(asio::buffer(buf), [&got](const boost::system::error_code& ec, size_t n) {
      got.set_value(ec ? 0 : n);
    });
    const char msg[] = "state";
    tx.send_to(asio::buffer(msg, 5), rx.local_endpoint());
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 5u);
  }
  for (auto& b : bursts) {
    for (auto& s : b.sockets) s->close();
  }
  for (auto& p : pools) p->Stop();
}

// Every worker gets its own reserve: sockets on the last worker find theirs too.
TEST(SocketStates, EveryWorkerHasItsReserve) {
  WorkerPool pool(3);
  ReserveSocketStates(pool, kSockets);
  Burst b;
  Open(pool.At(2), b);
  EXPECT_LE(b.Pages(), 8u);
  for (auto& s : b.sockets) s->close();
  pool.Stop();
}

}  // namespace
}  // namespace orvane::runtime
