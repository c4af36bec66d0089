#include "common/observable/observable.h"

#include <future>

#include <gtest/gtest.h>

namespace orvane::observable {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  HandOver<int> source;
  Observable<int> obs{[this] { return source.Take(); }};
  ~Fixture() { source.Close(); }
};

std::vector<int> Drain(const Subscription<int>& sub, size_t n) {
  std::vector<int> out;
  while (out.size() < n) {
    auto v = sub->ReceiveFor(5s);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

TEST(ObservableTest, DeliversEveryItemInOrderAndClosesWithTheSource) {
  auto f = std::make_unique<Fixture>();
  auto a = f->obs.Subscribe().value();
  auto b = f->obs.Subscribe().value();
  auto reader_b = std::async(std::launch::async, [&] { return Drain(b, 500); });
  auto reader_a = std::async(std::launch::async, [&] { return Drain(a, 500); });
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(f->source.Send(i));
  std::vector<int> want(500);
  for (int i = 0; i < 500; ++i) want[i] = i;
  EXPECT_EQ(reader_a.get(), want);
  EXPECT_EQ(reader_b.get(), want);

  f->source.Close();
  EXPECT_FALSE(a->Receive().has_value());  // the end of the stream once the source is closed
  EXPECT_TRUE(a->Ended());
  // The fan-out closes the buffers only after marking itself closed: no new subscribers.
  auto late = f->obs.Subscribe();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "observable is closed");
}

TEST(ObservableTest, FullBufferHoldsBackTheSourceUntilTheReaderTakesOne) {
  Fixture f;
  auto sub = f.obs.Subscribe().value();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(f.source.Send(i));
  // The 200 items fill the buffer; the fan-out takes one more and waits to deliver it, so the
  // next sender cannot hand over.
  ASSERT_TRUE(f.source.Send(200));
  auto blocked = std::async(std::launch::async, [&] { return f.source.Send(201); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(sub->Buffered(), 200u);

  EXPECT_EQ(sub->Receive(), 0);
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto rest = Drain(sub, 201);
  ASSERT_EQ(rest.size(), 201u);
  EXPECT_EQ(rest.front(), 1);
  EXPECT_EQ(rest.back(), 201);
}

TEST(ObservableTest, UnsubscribingAStalledReaderReleasesTheFanOutAndKeepsOthersInOrder) {
  Fixture f;
  auto stalled = f.obs.Subscribe().value();  // never read
  auto live = f.obs.Subscribe().value();
  auto reader = std::async(std::launch::async, [&] { return Drain(live, 400); });
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) f.source.Send(i);
  });
  // Wait until the stalled buffer is full and the fan-out is stuck at it.
  for (int i = 0; i < 500 && stalled->Buffered() < 200; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stalled->Buffered(), 200u);
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);

  const auto start = std::chrono::steady_clock::now();
  f.obs.UnSubscribe(stalled);
  EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  std::vector<int> want(400);
  for (int i = 0; i < 400; ++i) want[i] = i;
  EXPECT_EQ(reader.get(), want);
  // The stalled reader still gets what was buffered, then the end.
  EXPECT_EQ(Drain(stalled, 1000).size(), 200u);
  EXPECT_TRUE(stalled->Ended());
}

TEST(ObservableTest, UnsubscribeOfAnUnknownSubscriptionDoesNothing) {
  Fixture f;
  auto sub = f.obs.Subscribe().value();
  auto stranger = std::make_shared<Subscriber<int>>();
  f.obs.UnSubscribe(stranger);
  f.obs.UnSubscribe(nullptr);
  EXPECT_FALSE(stranger->Ended());
  f.obs.UnSubscribe(sub);
  f.obs.UnSubscribe(sub);  // twice is fine
  EXPECT_TRUE(sub->Ended());
  EXPECT_FALSE(f.obs.HasSubscribers());
}

}  // namespace
}  // namespace orvane::observable
