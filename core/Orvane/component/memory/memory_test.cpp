/*
 * Covers the memory counters and the release of unused memory, from the decision to the effect.
 * The policy is tested with plain load numbers and the sampling loop with a manual clock, so
 * neither waits for real time. The last test measures this process's real resident size and
 * therefore needs a burst large enough to stand out from other allocations.
 */
#include "component/memory/memory.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/bufpool/bufpool.h"
#include "component/memory/release.h"

namespace orvane::component::memory {
namespace {

TEST(Memory, OwnProcessAndFakeSource) {
  auto own = GetMemoryInfo(static_cast<int32_t>(getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->rss, 0u);

  velora::platform::FakeProcMem fake;
  fake.mem = {123, 456};
  auto r = GetMemoryInfo(77, &fake);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fake.last_pid, 77);
  EXPECT_EQ(r->MarshalJSON(), R"({"rss":123,"vms":456})");
  fake.err = Error::New("access denied");
  auto e = GetMemoryInfo(77, &fake);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), fake.err) << "errors come back unchanged";
}

TEST(Release, PolicyWaitsForTheLoadToHalve) {
  struct Row {
    std::vector<size_t> counts;
    std::vector<bool> due;
  };
  // In the first row the peak is 3000, so 2000 is too high and 1500, exactly half, is due; 1499 is
  // then measured against a restarted peak. In the third row the drops from 300 are 200 and 250,
  // both under 256. In the last row 2000 becomes the new peak, and 900 is below its half.
  const Row rows[] = {
      {{0, 3000, 2000, 1500, 1499}, {false, false, false, true, false}},  // half of the peak
      {{3000, 0, 0}, {false, true, false}},                               // once per drop
      {{300, 100, 50}, {false, false, false}},  // a drop under 256 is not worth a pass
      {{1000, 400, 1000, 2000, 900}, {false, true, false, false, true}},  // peak restarts
  };
  for (const auto& r : rows) {
    ReleasePolicy p;
    for (size_t i = 0; i < r.counts.size(); i++) {
      EXPECT_EQ(p.Observe(r.counts[i]), r.due[i]) << "step " << i << " count " << r.counts[i];
    }
  }  // A burst that came and went between two ticks is seen by its high-water mark alone.
  ReleasePolicy p;
  EXPECT_FALSE(p.Observe(LoadSample{30, 30}));
  // The current load falls only from 30 to 0, too little to be due; the mark of 4000 is what makes
  // this step true.
  EXPECT_TRUE(p.Observe(LoadSample{0, 4000}));
  EXPECT_FALSE(p.Observe(LoadSample{0, 0}));
}

TEST(Release, SamplesOnTheClockAndReleasesWhenDue) {
  auto clock = std::make_shared<clock::ManualClock>();
  boost::asio::io_context io;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  size_t count = 3000;
  int released = 0;
  boost::asio::co_spawn(io,
                        RunRelease(
                            clock, ctx, [&] { return LoadSample{count, count}; },
                            [&]() -> Task<void> {
                              released++;
                              co_return;
                            }),
                        boost::asio::detached);
  // poll runs what is ready without blocking. This first one lets the coroutine start before the
  // clock moves, and the later ones let it react to each Advance.
  io.poll();
  clock->Advance(std::chrono::seconds(1));
  io.poll();
  count = 0;
  EXPECT_EQ(released, 0) << "sampled 3000: the peak";
  clock->Advance(std::chrono::milliseconds(999));
  io.poll();
  EXPECT_EQ(released, 0) << "no sample before the next tick";
  clock->Advance(std::chrono::milliseconds(1));
  io.poll();
  EXPECT_EQ(released, 1);
  clock->Advance(std::chrono::seconds(5));
  io.poll();
  EXPECT_EQ(released, 1) << "the load stayed down: nothing more to give back";
  // Cancelling has to come first, because run blocks until io has no work left and the sampling
  // loop would otherwise still be waiting.
  cancel();
  io.run();
}

// A burst's buffers: 3,000 connections' worth of 64 KiB blocks, all released. They wait in the
// pool's free lists, so the resident size stays up until the pool and the heap give them back.
TEST(Release, ABurstOfBuffersLeavesTheResidentSize) {
  constexpr size_t kBlocks = 3000;
  auto rss = [] { return GetMemoryInfo(static_cast<int32_t>(getpid()))->rss; };
  {
    std::vector<bufpool::Block> burst;
    for (size_t i = 0; i < kBlocks; i++) {
      burst.push_back(bufpool::Get(65536));
      // Writing to the blocks makes their pages resident; memory that is merely reserved might not
      // show up in rss.
      std::fill_n(burst.back().data(), burst.back().size(), uint8_t{1});
    }
  }
  uint64_t held = rss();
  size_t freed = ReleaseFreeMemory();
  // At least 2872 of the 3000 blocks must be freed, which is 179.5 MiB. The resident size below
  // has to fall by more than 150 MiB, leaving about 29 MiB of slack for memory the process keeps.
  EXPECT_GE(freed, (kBlocks - 128) * 65536) << "all but a cache's worth left the pool";
  uint64_t after = rss();
  EXPECT_LT(after + 150 * 1024 * 1024, held)
      << "resident " << held / 1024 << " KiB before, " << after / 1024 << " KiB after";
}

}  // namespace
}  // namespace orvane::component::memory
