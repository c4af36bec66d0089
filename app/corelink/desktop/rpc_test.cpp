// The RPC client on a scripted pipe library and a manual clock (time-outs), and on the real pipe
// server with a misbehaving peer (bad input from the core never takes the application down).
#include "app/corelink/desktop/rpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtEndian>
#include <thread>

#include "app/common/qt/qt_clock.h"
#include "app/corelink/testing/app_testing.h"
#include "platform/pipe/pipe.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;
using testing::drain;
using testing::LogCapture;
using testing::runSync;

// Four bytes, low byte first, which is how handleFrame reads the pid of a connected frame: 4242 is
// 0x1092 and becomes 92 10 00 00.
QByteArray le32(quint32 v) {
  QByteArray b(4, '\0');
  qToLittleEndian(v, b.data());
  return b;
}

// The client over a scripted library on a manual clock.
struct Rig {
  // open() ends on the ready event alone, so a connected frame has to follow before a call has a
  // connection to go out on. The pid must not be zero, since the transport takes four zero bytes
  // as a failure.
  Rig() {
    runSync(binding.open());
    bridge.push(kIpcConnected, le32(4242));
    drain();
  }
  // Drained before returning, so a test can assert on the outcome right after the call.
  void fromCore(const std::string& payload) {
    bridge.push(kIpcData, QByteArray::fromStdString(payload));
    drain();
  }
  // Compares as parsed JSON, so spacing does not matter. At least one message must have been sent,
  // because back() on an empty list is undefined.
  json::value lastSent() const { return json::parse(bridge.sent.back().toStdString()); }

  // The declaration order matters: the transport keeps references to the clock and the bridge, and
  // the client is built on the binding and the events. Members are destroyed in reverse, so users
  // go before what they use.
  ManualClock clock;
  FakeNativeBridge bridge;
  DesktopCoreTransportBinding binding{std::make_shared<IPCCoreTransport>("p", bridge, clock)};
  CoreEventManager events;
  CoreRpcClient rpc{binding, events, clock};
};

// Each row runs one call on a fresh rig and steps the clock second by second until the call ends.
// With a silent core it ends at its own limit. Answers to a call nobody made postpone the end, but
// only up to a total: 180 s becomes 210 s, 30 s becomes 60 s and 10 s becomes 30 s.
TEST(CoreRpcClient, ACallRunsOutOnlyWhenItAndTheCoreHaveBeenQuietForItsLimitOrAtItsTotalLimit) {
  struct Case {
    Duration limit;
    bool coreAnswersOthers;  // an answer to some other call every 5 seconds
    // Expected time on the manual clock from sending to giving up; the log line must show the same
    // time, so 210 s appears as 210000ms.
    Duration abandonedAt;
  };
  const Case cases[] = {
      {180s, false, 180s}, {180s, true, 210s}, {30s, false, 30s},
      {30s, true, 60s},    {10s, true, 30s},   {10s, false, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << wholeMillis(c.limit) << "ms, chatty " << c.coreAnswersOthers);
    Rig rig;
    LogCapture logs;
    // The drain after the spawn lets the request go out before the clock moves, so elapsed counts
    // from the sending.
    auto call = spawn(rig.rpc.invoke(CoreMethod::getIsInit, std::nullopt, c.limit));
    drain();
    ASSERT_EQ(rig.bridge.sent.size(), 1u);
    EXPECT_EQ(rig.lastSent(), json::parse(R"({"id":"1","method":"getIsInit","arguments":null})"));
    Duration elapsed{};
    // The 400 s bound lies well above the longest expected 210 s. A call that never ends then
    // fails the assertion below instead of hanging the test.
    while (!call.isCompleted() && elapsed < 400s) {
      rig.clock.advance(1s);
      elapsed += 1s;
      // The clock moves before the answer arrives. In the 10 s row answers come at 5, 10, 15, 20
      // and 25 s, so the core is never quiet for 10 s and only the total limit can end the call at
      // 30 s.
      if (c.coreAnswersOthers && elapsed % 5s == 0s) rig.fromCore(R"({"id":"999","result":1})");
      drain();
    }
    ASSERT_TRUE(call.isCompleted());
    EXPECT_EQ(call.get(), std::nullopt);
    EXPECT_EQ(elapsed, c.abandonedAt);
    // Exactly one warning, with the time that really passed and not the limit asked for.
    EXPECT_EQ(logs.count("Core method getIsInit timed out after " +
                             std::to_string(wholeMillis(c.abandonedAt)) + "ms",
                         LogLevel::warning),
              1);
    EXPECT_EQ(rig.rpc.pendingCalls(), 0u);
    // A late answer is ignored.
    rig.fromCore(R"({"id":"1","result":true})");
    EXPECT_EQ(call.get(), std::nullopt);
  }
}

// Calls that cannot reach a core: a spent limit and a missing connection both end without a value,
// while a recorded transport failure is thrown.
TEST(CoreRpcClient, ZeroLimitNoConnectionAndRecordedFailure) {
  {
    Rig rig;
    LogCapture logs;
    auto call = spawn(rig.rpc.invoke(CoreMethod::getIsInit, std::nullopt, 0s));
    drain();
    ASSERT_TRUE(call.isCompleted());
    EXPECT_EQ(call.get(), std::nullopt);
    EXPECT_TRUE(logs.contains("Core method getIsInit timed out after 0ms"));
    // With a zero limit nothing is handed to the library, although the rig has a connected core.
    EXPECT_TRUE(rig.bridge.sent.empty());
  }
  {
    // Ready but no core: the call gives up after the connection limit of 10 seconds.
    ManualClock clock;
    FakeNativeBridge bridge;
    DesktopCoreTransportBinding binding(std::make_shared<IPCCoreTransport>("p", bridge, clock));
    CoreEventManager events;
    CoreRpcClient rpc(binding, events, clock);
    runSync(binding.open());
    auto call = spawn(rpc.invoke(CoreMethod::getIsInit, std::nullopt, 30s));
    drain();
    // One millisecond short of 10 s and then the last one pin the exact boundary, and show that
    // the call's own 30 s limit is not what ends it here.
    clock.advance(9999ms);
    drain();
    EXPECT_FALSE(call.isCompleted());
    clock.advance(1ms);
    drain();
    ASSERT_TRUE(call.isCompleted());
    EXPECT_EQ(call.get(), std::nullopt);
    // With a recorded failure a call fails at once.
    bridge.push(kIpcError, "pipe broke");
    drain();
    // The error frame went through recordFailure, so waitUntilConnected rethrows lastFailure_
    // instead of waiting. That is why this call ends without any step of the clock.
    auto failing = spawn(rpc.invoke(CoreMethod::getIsInit));
    drain();
    ASSERT_TRUE(failing.hasError());
    try {
      failing.get();
    } catch (const CoreMethodException& e) {
      EXPECT_EQ(e.code(), "transport_error");
      EXPECT_EQ(e.message(), "Unable to send getIsInit to Core");
      // The text is built in layers: handleFrame puts "IPC error: " before the payload, and "Bad
      // state: " marks the StateError that carries it.
      EXPECT_EQ(e.details(), json::value("Bad state: IPC error: pipe broke"));
    }
  }
}

// Four calls wait at the same time and each ends in its own way: a core error, a value, a result
// of the wrong kind and a lost connection.
TEST(CoreRpcClient, AnswersErrorsAndDisconnects) {
  Rig rig;
  // The ids follow the order of the calls, so a, b, c and d are 1, 2, 3 and 4 in the answers
  // below.
  auto a = spawn(rig.rpc.invoke(CoreMethod::validateConfig, json::value("/x")));
  auto b = spawn(rig.rpc.invoke(CoreMethod::getIsInit, std::nullopt, {}, ResultKind::boolean));
  auto c = spawn(rig.rpc.invoke(CoreMethod::getIsInit, std::nullopt, {}, ResultKind::boolean));
  auto d = spawn(rig.rpc.invoke(CoreMethod::getIsInit));
  drain();
  ASSERT_EQ(rig.bridge.sent.size(), 4u);
  // Answered in another order than asked; an error that is not an object does not count.
  rig.fromCore(R"({"id":"2","result":true,"error":"ignored"})");
  rig.fromCore(
      R"({"id":"1","result":null,"error":{"code":"core_error","message":"bad","details":{"line":3}}})");
  // Call c asked for a boolean, so a string result ends it with a transport_error instead of being
  // handed over.
  rig.fromCore(R"({"id":"3","result":"not a bool"})");
  ASSERT_TRUE(b.isCompleted());
  EXPECT_EQ(b.get(), json::value(true));
  try {
    a.get();
    // Reached only if get() returns normally; without it a missing exception would skip the catch
    // block and pass unnoticed.
    ADD_FAILURE();
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(std::string(e.what()), R"(CoreMethodException(core_error, bad, {"line":3}))");
    EXPECT_FALSE(e.isCoreUnavailable());
    // An error the core itself reports is logged as a warning, whereas the disconnect further down
    // counts only as debug.
    EXPECT_EQ(coreFailureLogLevel(std::current_exception()), LogLevel::warning);
  }
  try {
    c.get();
    ADD_FAILURE();
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(e.code(), "transport_error");
    EXPECT_EQ(e.message(), "Unable to send getIsInit to Core");
  }
  // A disconnect of the connection fails what is pending.
  rig.bridge.push(kIpcDisconnected);
  drain();
  try {
    d.get();
    ADD_FAILURE();
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(e.code(), "transport_disconnected");
    EXPECT_EQ(e.message(), "Core transport disconnected");
    EXPECT_EQ(coreFailureLogLevel(std::current_exception()), LogLevel::debug);
  }
  runSync(rig.rpc.close());
  // A call made after close() throws by itself; neither an answer nor a step of the clock is
  // needed.
  auto closed = spawn(rig.rpc.invoke(CoreMethod::getIsInit));
  drain();
  try {
    closed.get();
    ADD_FAILURE();
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(e.message(), "Core RPC client is closed");
  }
}

// Writes every callback into one list as kind and name, so the order across different kinds can be
// compared at once. The tests register it by pointer and remove it before it goes out of scope.
class Recorder : public CoreEventListener {
 public:
  void onLog(const models::Log& l) override { seen.push_back("log:" + l.payload); }
  void onDelay(const Delay& d) override { seen.push_back("delay:" + d.name); }
  void onRequest(const models::TrackerInfo& t) override {
    // Throws before recording, so a failing listener has no request entry in its list.
    if (failOnRequest) throw std::runtime_error("listener broke");
    seen.push_back("request:" + t.id);
  }
  void onLoaded(const std::string& n) override { seen.push_back("loaded:" + n); }
  void onGeoUpdate(const GeoUpdate& g) override {
    seen.push_back("geo:" + g.type + (g.skipped ? ":skipped" : ":not-skipped"));
  }
  bool failOnRequest = false;
  std::vector<std::string> seen;
};

// One listener throws on the request event and the other does not. Comparing their lists shows
// that the throw costs the first listener that one event and the second listener nothing.
TEST(CoreEvents, BatchesReachEveryListenerInOrderAndBadEventsAreSkippedWithTheirLogLine) {
  Rig rig;
  Recorder first, second;
  first.failOnRequest = true;
  rig.events.addListener(&first);
  rig.events.addListener(&second);
  LogCapture logs;
  // Three of the six entries reach a listener: the first log, the delay and the request. The
  // unknown type, the bare number and the log with level trace leave nothing in the lists and do
  // not stop the entries after them.
  rig.fromCore(R"({"method":"message","arguments":[
      {"type":"log","data":{"LogLevel":"warning","Payload":"one"}},
      {"type":"foo","data":{}},
      7,
      {"type":"delay","data":{"name":"p1","url":"u","value":12}},
      {"type":"log","data":{"LogLevel":"trace","Payload":"bad level"}},
      {"type":"request","data":{"id":"c1","metadata":{},"chains":[],"rule":"","rulePayload":"","start":"2024-01-01T00:00:00Z","upload":0,"download":0}}]})");
  // The arguments may also be a single event outside an array.
  rig.fromCore(R"({"method":"message","arguments":{"type":"loaded","data":"prov"}})");
  // Fields may be absent: a geoUpdate without a skipped flag is recorded as not skipped, and a log
  // without a level is still delivered.
  rig.fromCore(
      R"({"method":"message","arguments":[{"type":"geoUpdate","data":{"type":"GeoIp","updating":true}},{"type":"log","data":{"Payload":"no level"}}]})");
  drain();
  const std::vector<std::string> all = {
      "log:one", "delay:p1", "request:c1", "loaded:prov", "geo:GeoIp:not-skipped", "log:no level"};
  EXPECT_EQ(second.seen, all);
  auto withoutRequest = all;
  // Index 2 is request:c1, the one event the first listener threw on.
  withoutRequest.erase(withoutRequest.begin() + 2);
  EXPECT_EQ(first.seen, withoutRequest);
  EXPECT_EQ(logs.count("Unable to parse Core event: unknown CoreEvent type: foo", LogLevel::error),
            1);
  EXPECT_EQ(logs.count("Unable to dispatch Core event log: ", LogLevel::error),
            2);  // each listener
  EXPECT_EQ(logs.count("Unable to dispatch Core event request: listener broke", LogLevel::error),
            1);
  rig.events.removeListener(&first);
  rig.events.removeListener(&second);
}

// Sends malformed messages over a real pipe while a call is pending, then a frame that is too
// long. Only the last may end the call. Since the bytes cross a real pipe, the test polls with
// waitUntil instead of moving a clock.
TEST(CoreRpcClient, MisbehavingPeerOnTheRealPipeNeverTakesTheApplicationDown) {
  common::QtClock clock;
  LinuxNativeBridge bridge;
  // The process id gives each running test process a pipe name of its own.
  const QString name = QString("\\\\.\\pipe\\VeloraRpcTest_%1").arg(::getpid());
  DesktopCoreTransportBinding binding(std::make_shared<IPCCoreTransport>(name, bridge, clock));
  CoreEventManager events;
  Recorder listener;
  events.addListener(&listener);
  CoreRpcClient rpc(binding, events, clock);
  runSync(binding.open());
  auto peer = platform::DialPipe(orvane::clock::System(), name.toStdString());
  ASSERT_TRUE(peer);
  // A frame is a four-byte little-endian length and then the payload, so "[]" goes out as 02 00 00
  // 00 5B 5D. Passing len announces another length than is sent. A failed ASSERT leaves only this
  // lambda, not the test.
  auto send = [&](std::string_view payload, std::optional<uint32_t> len = {}) {
    uint8_t h[4];
    qToLittleEndian<quint32>(len.value_or(static_cast<uint32_t>(payload.size())), h);
    ASSERT_TRUE((*peer)->Write(std::span<const uint8_t>(h, 4)));
    if (!payload.empty()) {
      ASSERT_TRUE((*peer)->Write(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
    }
  };
  LogCapture logs;
  auto pending = spawn(rpc.invoke(CoreMethod::getIsInit, std::nullopt, 60s));
  // The call has to be registered before the bad input starts, or its survival would prove
  // nothing.
  ASSERT_TRUE(testing::waitUntil([&] { return rpc.pendingCalls() == 1; }));
  send("{not json");
  send("[]");
  send("\xff\xfe");
  send(R"({"method":"bogus"})");
  send(R"({"method":"getProxies","arguments":null})");
  send(R"({"method":"message","arguments":[{"type":"nope"},{"type":"loaded","data":"p"}]})");
  // The loaded event is in the last message sent, so once it is seen the earlier ones have been
  // handled and the log counts below are final.
  ASSERT_TRUE(testing::waitUntil([&] { return listener.seen.size() == 1; }));
  EXPECT_EQ(listener.seen, std::vector<std::string>{"loaded:p"});
  EXPECT_EQ(logs.count("Failed to parse transport data: ", LogLevel::error), 4);
  EXPECT_EQ(logs.count("Core transport data is not an object", LogLevel::error), 1);
  EXPECT_EQ(logs.count("Unknown core callback method: getProxies", LogLevel::warning), 1);
  EXPECT_EQ(logs.count("Unable to parse Core event: ", LogLevel::error), 1);
  EXPECT_FALSE(pending.isCompleted());
  // A frame over the limit: the connection is dropped and the pending call fails; nothing else.
  send("", kMaxIpcPayload + 1);
  ASSERT_TRUE(testing::waitUntil([&] { return pending.isCompleted(); }));
  try {
    pending.get();
    ADD_FAILURE();
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(e.code(), "transport_error");
    EXPECT_EQ(e.message(), "Core transport failed");
    EXPECT_NE(json::serialize(*e.details()).find("exceeds the limit"), std::string::npos);
  }
  // recordFailure leaves connection_ in place, so a disconnected frame after the error takes the
  // state from failed back to ready.
  EXPECT_EQ(binding.state(), DesktopTransportState::ready);
  events.removeListener(&listener);
  runSync(rpc.close());
  runSync(binding.close());
}

}  // namespace
}  // namespace velora::app
