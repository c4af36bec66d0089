/*
 * Checks the batching rules, the queues' drop rules and the exact text of encoded frames. The
 * composer tests need no thread or real clock: they push events, call Pump and OnTime with chosen
 * times, and look at the batches that the Fixture's flush callback collected. A batch that did not
 * fill comes out only through an OnTime call at 16 ms.
 */
#include "core/host/batcher.h"
#include "core/host/rpc.h"

#include <gtest/gtest.h>

namespace velora::core {
namespace {

using namespace std::chrono_literals;

Message Ev(std::string type, int n) { return Message{std::move(type), json::value(n)}; }

// Types of a batch as one letter each: D(elay), L(og), G(eoUpdate).
std::string Shape(const std::vector<Message>& batch) {
  std::string s;
  // Any type other than delay and log comes out as G, so a test that reads shapes should keep to
  // the three types named above.
  for (const auto& m : batch) s.push_back(m.type == "delay" ? 'D' : m.type == "log" ? 'L' : 'G');
  return s;
}

struct Fixture {
  EventQueues queues;
  std::vector<std::vector<Message>> flushed;
  // Declared after queues and flushed, which it refers to. The lambda holds this, so a Fixture
  // must not be copied or moved.
  BatchComposer composer{queues, [this](std::vector<Message> b) { flushed.push_back(std::move(b)); }};
  BatchComposer::TimePoint t0{std::chrono::seconds(100)};
};

TEST(BatchComposer, OneEventLeavesAfterSixteenMilliseconds) {
  Fixture f;
  f.queues.Push(Ev("delay", 1));
  f.composer.Pump(f.t0);
  EXPECT_TRUE(f.flushed.empty());
  ASSERT_TRUE(f.composer.Deadline());
  EXPECT_EQ(*f.composer.Deadline(), f.t0 + 16ms);
  f.composer.OnTime(f.t0 + 15ms);
  EXPECT_TRUE(f.flushed.empty());
  // The limit is inclusive: 15 ms leaves the batch waiting, exactly 16 ms writes it.
  f.composer.OnTime(f.t0 + 16ms);
  ASSERT_EQ(f.flushed.size(), 1u);
  EXPECT_EQ(f.flushed[0].size(), 1u);
  EXPECT_FALSE(f.composer.Deadline()) << "the timer does not run while the batch is empty";
}

TEST(BatchComposer, FullBatchLeavesAtOnceAndTheRestWaitsForTheTimer) {
  Fixture f;
  for (int i = 0; i < 40; ++i) f.queues.Push(Ev("delay", i));
  f.composer.Pump(f.t0);
  // Pump itself writes values 0 to 31; value 32 opens a new batch and restarts the timer, and 32
  // to 39 wait for it.
  ASSERT_EQ(f.flushed.size(), 1u);
  EXPECT_EQ(f.flushed[0].size(), 32u);
  EXPECT_EQ(f.flushed[0].front().DataValue().as_int64(), 0);
  EXPECT_EQ(f.composer.Pending(), 8u);
  f.composer.OnTime(f.t0 + 16ms);
  ASSERT_EQ(f.flushed.size(), 2u);
  EXPECT_EQ(f.flushed[1].size(), 8u);
  EXPECT_EQ(f.flushed[1].back().DataValue().as_int64(), 39);
}

TEST(BatchComposer, OneLowEventAfterEveryEightNormalOnes) {
  Fixture f;
  for (int i = 0; i < 20; ++i) f.queues.Push(Ev("delay", i));
  for (int i = 0; i < 5; ++i) f.queues.Push(Ev("log", i));
  f.composer.Pump(f.t0);
  f.composer.OnTime(f.t0 + 16ms);
  ASSERT_EQ(f.flushed.size(), 1u);
  // All 25 events fit in one batch. After eight D one L is let in, twice; the last four D empty
  // the normal queue, and the remaining three L follow without a break.
  EXPECT_EQ(Shape(f.flushed[0]), "DDDDDDDDLDDDDDDDDLDDDDLLL");
}

TEST(BatchComposer, PriorityEventsGoFirst) {
  Fixture f;
  // Pushed in the reverse of the expected order, so arrival order cannot pass for queue order.
  f.queues.Push(Ev("log", 1));
  f.queues.Push(Ev("delay", 2));
  f.queues.Push(Ev("geoUpdate", 3));
  f.composer.Pump(f.t0);
  f.composer.OnTime(f.t0 + 16ms);
  ASSERT_EQ(f.flushed.size(), 1u);
  EXPECT_EQ(Shape(f.flushed[0]), "GDL");
}

TEST(EventQueues, DropRules) {
  struct Case {
    const char* type;
    int pushed;
    int first_kept;  // value of the oldest event still queued
  };
  // Normal and low keep the newest 256; priority keeps the first 256.
  const Case cases[] = {{"log", 300, 44}, {"delay", 300, 44}, {"loaded", 257, 0}};
  // 300 pushes into 256 places drop values 0 to 43, so 44 is the oldest left; the 257th loaded
  // event is itself dropped and 0 stays.
  for (const auto& c : cases) {
    EventQueues q;
    for (int i = 0; i < c.pushed; ++i) q.Push(Ev(c.type, i));
    EventQueue& queue = QueueFor(c.type) == QueueKind::kPriority ? q.priority()
                        : QueueFor(c.type) == QueueKind::kLow    ? q.low()
                                                                 : q.normal();
    EXPECT_EQ(queue.Size(), 256u) << c.type;
    auto first = queue.TryPop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->DataValue().as_int64(), c.first_kept) << c.type;
  }
}

TEST(EventQueues, QueueKinds) {
  EXPECT_EQ(QueueFor("loaded"), QueueKind::kPriority);
  EXPECT_EQ(QueueFor("geoUpdate"), QueueKind::kPriority);
  EXPECT_EQ(QueueFor("log"), QueueKind::kLow);
  EXPECT_EQ(QueueFor("request"), QueueKind::kLow);
  EXPECT_EQ(QueueFor("delay"), QueueKind::kNormal);
  EXPECT_EQ(QueueFor("Log"), QueueKind::kNormal) << "types compare exactly";
}

TEST(EncodeBatch, LiveDataIsReadWhenTheBatchIsWritten) {
  int counter = 1;
  std::vector<Message> batch;
  // counter is captured by reference and the function is first called inside EncodeBatch, after
  // the change to 7; a value taken at creation would give 1.
  batch.push_back(Message{"request", std::function<json::value()>([&] { return json::value(counter); })});
  counter = 7;
  EXPECT_EQ(EncodeBatch(batch), R"({"method":"message","arguments":[{"type":"request","data":7}]})");
}

// A log line or a name with bytes that are not UTF-8 (a process path, a peer's text) must not make
// the application's strict parser refuse the frame: every frame the host writes is valid JSON.
TEST(EncodeFrames, BytesThatAreNotUTF8StillGiveValidJSON) {
  const std::string bad = "bad \xff\xc3 <tag>";
  std::vector<Message> batch;
  batch.push_back(Message{"log", json::value{{"type", "info"}, {"payload", bad}}});
  batch.push_back(Message{"request", std::function<json::value()>([&] { return json::value(bad); })});
  json::object err;
  err["code"] = "internal_error";
  err["message"] = bad;
  json::value error(err);
  // The last case also fixes two rules of EncodeResponse: an empty id is left out, and a null
  // result is still written beside the error.
  const std::pair<std::string, std::string> cases[] = {
      {EncodeBatch(batch),
       R"({"method":"message","arguments":[{"type":"log","data":{"type":"info","payload":"bad \ufffd\ufffd \u003ctag\u003e"}},)"
       R"({"type":"request","data":"bad \ufffd\ufffd \u003ctag\u003e"}]})"},
      {EncodeResponse("1", json::value(bad), nullptr),
       R"({"id":"1","result":"bad \ufffd\ufffd \u003ctag\u003e"})"},
      {EncodeResponse("", nullptr, &error),
       R"({"result":null,"error":{"code":"internal_error","message":"bad \ufffd\ufffd \u003ctag\u003e"}})"},
  };
  for (const auto& [frame, want] : cases) {
    boost::system::error_code ec;
    json::parse(frame, ec);
    EXPECT_FALSE(ec) << frame;
    EXPECT_EQ(frame, want);
  }
}

}  // namespace
}  // namespace velora::core
