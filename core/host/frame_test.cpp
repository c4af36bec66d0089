// The frame reader against a peer that lies about the length: memory must follow the bytes that
// arrive, not the header's promise.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/testsupport/alloc_observer_testing.h"
#include "core/host/frame.h"

namespace {

// The largest single allocation made through operator new while `watching` is set.
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

void Observe(size_t n) {
  if (!watching.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
}

}  // namespace

namespace velora::core {
namespace {

// A pipe end in memory: hands out `bytes` at most `piece` at a time, then reports the end.
class BytesPipe final : public PipeConn {
 public:
  BytesPipe(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == bytes_.size()) return orvane::Fail(platform::ErrPipeEOF());
    const size_t n = std::min({buf.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size(); }
  orvane::Status SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  void Close() override {}

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
};

std::string Header(uint32_t n) { return {char(n), char(n >> 8), char(n >> 16), char(n >> 24)}; }

TEST(FrameMemory, APromiseOf64MiBWithTenBytesAllocatesLittle) {
  BytesPipe pipe(Header(kMaxFramePayload) + std::string(10, 'x'), 4096);
  largest = 0;
  orvane::testsupport::alloc_observer = Observe;
  watching = true;
  auto got = ReadFrame(pipe);
  watching = false;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unexpected EOF");
  EXPECT_LT(largest.load(), size_t{1} << 20) << "the reader allocated for the declared length";
}

TEST(FrameMemory, LargeFramesArriveWholeThroughTheSteps) {
  // Lengths around the step size, delivered in uneven pieces.
  for (size_t len : {kFrameReadStep - 1, kFrameReadStep, kFrameReadStep + 1, 3 * kFrameReadStep + 7}) {
    std::string payload(len, '\0');
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>('a' + i % 23);
    BytesPipe pipe(Header(static_cast<uint32_t>(len)) + payload + Header(2) + "{}", 1000);
    auto got = ReadFrame(pipe);
    ASSERT_TRUE(got) << len << ": " << got.error().Text();
    EXPECT_TRUE(*got == payload) << len;
    auto next = ReadFrame(pipe);
    ASSERT_TRUE(next) << len;
    EXPECT_EQ(*next, "{}");
  }
}

}  // namespace
}  // namespace velora::core
