/*
 * Checks the queue's order, its zero values when empty and the way owners bound it: put one
 * element, then pop when the length exceeds ten.
 */
#include "common/queue/queue.h"

#include <thread>

#include <gtest/gtest.h>

#include "constant/adapters.h"

namespace orvane::queue {
namespace {

using constant::DelayHistory;

TEST(Queue, EmptyQueueGivesZeroRecords) {
  Queue<DelayHistory> q(10);
  EXPECT_EQ(q.Pop().delay, 0);
  EXPECT_EQ(q.Last().time, constant::WallTime{});
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(q.Copy().empty());
  q.Put();
  EXPECT_EQ(q.Len(), 0);
}

TEST(Queue, OrderPopLastAndCopyIsIndependent) {
  Queue<int> q(10);
  q.Put(1, 2, 3);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Last(), 3);
  EXPECT_EQ(q.Len(), 2);
  auto c = q.Copy();
  c[0] = 99;
  EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3}));
}

TEST(Queue, DelayHistoryKeepsTheTenNewest) {
  Queue<DelayHistory> q(10);
  // Only the eleventh put makes the length 11; the pop that follows removes delay 1 and leaves 2
  // to 11.
  for (uint16_t i = 1; i <= 11; i++) {
    q.Put(DelayHistory{{}, i});
    if (q.Len() > 10) q.Pop();
  }
  auto c = q.Copy();
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c.front().delay, 2);
  EXPECT_EQ(c.back().delay, 11);
}

TEST(Queue, ConcurrentTestsSettleAtTen) {
  Queue<int> q(10);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        q.Put(i);
        if (q.Len() > 10) q.Pop();
        (void)q.Copy();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Put, Len and Pop lock separately, so threads can interleave between them; the bound allows one
  // extra element for each of the 8 threads.
  EXPECT_LE(q.Len(), 10 + 8);
  while (q.Len() > 10) q.Pop();
  EXPECT_EQ(q.Len(), 10);
}

}  // namespace
}  // namespace orvane::queue
