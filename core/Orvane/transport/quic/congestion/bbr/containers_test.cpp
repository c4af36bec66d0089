// The containers under the bandwidth sampler: ring growth and order, the packet-number queue's
// gaps and clean-up, and the windowed maximum's expiry rules.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "transport/quic/congestion/bbr/packet_number_indexed_queue.h"
#include "transport/quic/congestion/bbr/ring_buffer.h"
#include "transport/quic/congestion/bbr/windowed_filter.h"

namespace orvane::transport::quic::congestion::bbr {
namespace {

std::vector<int> Contents(RingBuffer<int>& rb) {
  std::vector<int> v;
  for (size_t i = 0; i < rb.Len(); ++i) v.push_back(rb.Offset(i));
  return v;
}

TEST(RingBuffer, GrowsInOrderAcrossTheWrapAndNeverShrinks) {
  RingBuffer<int> rb;  // capacity 0: the first push grows to 1
  EXPECT_TRUE(rb.Empty());
  rb.PushBack(1);
  EXPECT_EQ(rb.Capacity(), 1u);
  EXPECT_EQ(rb.Len(), 1u);
  rb.PushBack(2);
  rb.PushBack(3);
  EXPECT_EQ(rb.Capacity(), 4u);
  // Move the head so that the next growth copies a wrapped buffer.
  EXPECT_EQ(rb.PopFront(), 1);
  rb.PushBack(4);
  rb.PushBack(5);  // wraps: slots 1..3 then 0
  EXPECT_EQ(rb.Len(), 4u);
  EXPECT_EQ(Contents(rb), (std::vector<int>{2, 3, 4, 5}));
  rb.PushBack(6);  // full: grows to 8, order kept
  EXPECT_EQ(rb.Capacity(), 8u);
  EXPECT_EQ(Contents(rb), (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(rb.Front(), 2);
  EXPECT_EQ(rb.Back(), 6);
  while (!rb.Empty()) rb.PopFront();
  EXPECT_EQ(rb.Capacity(), 8u);
  rb.PushBack(7);
  rb.Clear();
  EXPECT_TRUE(rb.Empty());
  EXPECT_EQ(rb.Capacity(), 8u);
}

TEST(RingBuffer, ReadingEmptyOrPastTheEndIsAProgrammingError) {
  RingBuffer<int> rb;
  rb.Init(4);
  EXPECT_THROW(rb.Front(), std::logic_error);
  EXPECT_THROW(rb.Back(), std::logic_error);
  EXPECT_THROW(rb.PopFront(), std::logic_error);
  rb.PushBack(1);
  EXPECT_NO_THROW(rb.Offset(0));
  EXPECT_THROW(rb.Offset(1), std::logic_error);
  // Exactly full is not empty.
  for (int i = 2; i <= 4; ++i) rb.PushBack(i);
  EXPECT_EQ(rb.Capacity(), 4u);
  EXPECT_EQ(rb.Len(), 4u);
  EXPECT_FALSE(rb.Empty());
}

struct Sent {
  int bytes = 0;
};

TEST(PacketNumberIndexedQueue, GapsAreAbsentSlotsAndCleanUpAdvancesTheFront) {
  PacketNumberIndexedQueue<Sent> q(4);
  EXPECT_FALSE(q.Emplace(kInvalidPacketNumber, Sent{1}));
  EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
  EXPECT_EQ(q.LastPacket(), kInvalidPacketNumber);
  ASSERT_TRUE(q.Emplace(5, Sent{5}));
  ASSERT_TRUE(q.Emplace(6, Sent{6}));
  ASSERT_TRUE(q.Emplace(9, Sent{9}));
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.LastPacket(), 9);
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);
  EXPECT_EQ(q.GetEntry(7), nullptr);
  EXPECT_EQ(q.GetEntry(8), nullptr);
  ASSERT_NE(q.GetEntry(6), nullptr);
  EXPECT_EQ(q.GetEntry(6)->bytes, 6);
  // Out of range either side.
  EXPECT_EQ(q.GetEntry(4), nullptr);
  EXPECT_EQ(q.GetEntry(10), nullptr);
  EXPECT_EQ(q.GetEntry(kInvalidPacketNumber), nullptr);
  // Refused: not above the last packet.
  EXPECT_FALSE(q.Emplace(9, Sent{}));
  EXPECT_FALSE(q.Emplace(8, Sent{}));
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);

  int visited = 0;
  EXPECT_TRUE(q.Remove(5, [&](const Sent& s) { visited = s.bytes; }));
  EXPECT_EQ(visited, 5);
  EXPECT_FALSE(q.Remove(5));
  EXPECT_FALSE(q.Remove(7));
  EXPECT_TRUE(q.Remove(6));
  EXPECT_EQ(q.FirstPacket(), 9);
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1);
}

TEST(PacketNumberIndexedQueue, RemoveUpToPastTheEndEmptiesIt) {
  PacketNumberIndexedQueue<Sent> q(4);
  for (PacketNumber pn : {1, 2, 4}) q.Emplace(pn, Sent{});
  q.RemoveUpTo(2);
  EXPECT_EQ(q.FirstPacket(), 2);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2);
  // Removing the front with a gap behind it skips the gap too.
  q.Remove(2);
  EXPECT_EQ(q.FirstPacket(), 4);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
  EXPECT_EQ(q.EntrySlotsUsed(), 0u);
  // An emptied queue starts again at any number.
  EXPECT_TRUE(q.Emplace(3, Sent{}));
  EXPECT_EQ(q.FirstPacket(), 3);
}

TEST(PacketNumberIndexedQueue, A257thEntryDoublesTheRingInOrder) {
  PacketNumberIndexedQueue<Sent> q(256);
  for (int pn = 0; pn < 256; ++pn) ASSERT_TRUE(q.Emplace(1000 + pn, Sent{pn}));
  EXPECT_EQ(q.Capacity(), 256u);
  ASSERT_TRUE(q.Emplace(1256, Sent{256}));
  EXPECT_EQ(q.Capacity(), 512u);
  for (int pn = 0; pn <= 256; ++pn) {
    ASSERT_NE(q.GetEntry(1000 + pn), nullptr);
    EXPECT_EQ(q.GetEntry(1000 + pn)->bytes, pn);
  }
}

TEST(WindowedFilter, MaximumExpiresByTheWindowRules) {
  struct Step {
    uint64_t sample, time;
    uint64_t best, second, third;
  };
  // Window 10.
  const Step steps[] = {
      {5, 0, 5, 5, 5},
      {3, 4, 5, 3, 3},   // a quarter window passed since the second: it takes the new sample
      {2, 8, 5, 3, 3},   // below second and third, nothing to expire
      {1, 11, 3, 3, 1},  // the 5 from time 0 leaves the window
      {4, 12, 4, 4, 4},  // a new best resets all three
      {0, 30, 0, 0, 0},  // everything expired: reset to the new sample, however small
  };
  MaxFilter<uint64_t, uint64_t> f(10);
  for (const Step& s : steps) {
    f.Update(s.sample, s.time);
    EXPECT_EQ(f.GetBest(), s.best) << "at " << s.time;
    EXPECT_EQ(f.GetSecondBest(), s.second) << "at " << s.time;
    EXPECT_EQ(f.GetThirdBest(), s.third) << "at " << s.time;
  }
}

TEST(WindowedFilter, SecondAndThirdMoveUpWhenTheBestExpires) {
  struct Step {
    uint64_t sample, time;
    uint64_t best, second, third;
  };
  // Window 10; two runs from the same start.
  const Step common[] = {
      {10, 0, 10, 10, 10},
      {9, 3, 10, 9, 9},  // a quarter window after the best: kept as second and third
      {8, 6, 10, 9, 9},  // not yet half a window after the third
      {8, 9, 10, 9, 8},  // now it is (9 - 3 > 5): third renewed
  };
  const Step one_shift[] = {
      {7, 11, 9, 8, 7},  // the best (time 0) leaves; the others move up
      {6, 14, 8, 7, 6},  // the 9 (time 3) leaves
      {5, 25, 5, 5, 5},  // even the third left the window: reset
  };
  const Step two_shifts[] = {
      {1, 14, 8, 1, 1},  // best and second (time 3) both out of the window
  };
  for (auto tail : {std::span<const Step>(one_shift), std::span<const Step>(two_shifts)}) {
    MaxFilter<uint64_t, uint64_t> f(10);
    std::vector<Step> run(std::begin(common), std::end(common));
    run.insert(run.end(), tail.begin(), tail.end());
    for (const Step& s : run) {
      f.Update(s.sample, s.time);
      EXPECT_EQ(f.GetBest(), s.best) << "at " << s.time;
      EXPECT_EQ(f.GetSecondBest(), s.second) << "at " << s.time;
      EXPECT_EQ(f.GetThirdBest(), s.third) << "at " << s.time;
    }
  }
  MaxFilter<uint64_t, uint64_t> f(10);
  f.Update(10, 0);
  f.Update(9, 1);  // too soon after the best to be kept
  EXPECT_EQ(f.GetSecondBest(), 10u);
  f.Clear();
  EXPECT_EQ(f.GetBest(), 0u);
  // A zero best means "nothing yet": the next sample resets, however small.
  f.Update(1, 100);
  EXPECT_EQ(f.GetBest(), 1u);
}

}  // namespace
}  // namespace orvane::transport::quic::congestion::bbr
