#include "common/buf/buf.h"

#include <cstring>

#include <gtest/gtest.h>

namespace orvane::buf {
namespace {

TEST(Buf, NewPacketIsAnEmptyPooled16KBufferThatGoesBack) {
  uint8_t* block;
  {
    Buffer b = NewPacket();
    EXPECT_EQ(b.Cap(), 16384u);
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_EQ(b.Start(), 0u);
    block = b.data();
  }
  // The block went back to class 8 (16384): the next 16384-class block on this thread is it.
  bufpool::Block again = bufpool::Get(9000);
  EXPECT_EQ(again.capacity(), 16384u);
  EXPECT_EQ(again.data(), block);
}

TEST(Buf, HeadroomTakesAHeaderWithoutCopying) {
  Buffer b = Buffer::WithHeadroom(8, 100, 4);
  const uint8_t payload[] = {1, 2, 3};
  ASSERT_TRUE(b.Write(payload).has_value());
  uint8_t* payload_at = b.data();
  auto h = b.ExtendHeader(2);
  h[0] = 0xAA;
  h[1] = 0xBB;
  EXPECT_EQ(b.Len(), 5u);
  EXPECT_EQ(b.data() + 2, payload_at);
  EXPECT_EQ(b.Bytes()[0], 0xAA);
  EXPECT_EQ(b.Bytes()[2], 1);
  b.Advance(2);
  b.Truncate(2);
  EXPECT_EQ(b.Len(), 2u);
  EXPECT_EQ(b.Bytes()[1], 2);
  EXPECT_THROW(b.ExtendHeader(b.Start() + 1), std::out_of_range);
  EXPECT_THROW(b.Extend(b.FreeLen() + 1), std::out_of_range);
  std::vector<uint8_t> big(b.FreeLen() + 1);
  auto st = b.Write(big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(b.Len(), 2u) << "a failed write changes nothing";
}

TEST(Buf, MovedBufferReleasesOnce) {
  Buffer a = NewPacket();
  a.Extend(10);
  Buffer b = std::move(a);
  EXPECT_EQ(b.Len(), 10u);
  EXPECT_EQ(a.Cap(), 0u);
  b = Buffer::New(64);
  EXPECT_EQ(b.Cap(), 64u);
}

}  // namespace
}  // namespace orvane::buf
