#include "app/actions/network_detection.h"

#include <gtest/gtest.h>

#include "app/corelink/testing/app_testing.h"

namespace velora::actions {
namespace {

using namespace std::chrono_literals;
using app::testing::drain;

class NetworkDetectionTest : public ::testing::Test {
 protected:
  NetworkDetectionTest() {
    NetworkDetection::Options o;
    o.clock = &clock;
    o.debouncer = &debouncer;
    o.isInit = [this] { return init; };
    o.isStart = [this] { return running; };
    o.lookup = [this](app::CancelToken token) {
      lookups.push_back(app::Completer<app::IpCheckResult>());
      tokens.push_back(token);
      return lookups.back().future();
    };
    detection = std::make_unique<NetworkDetection>(o);
  }
  ~NetworkDetectionTest() override {
    // A real lookup always ends (each service has its limit); end the ones a test left open.
    for (auto& l : lookups) l.complete(app::IpCheckResult{true, std::nullopt});
    drain();
  }
  void trigger() {
    detection->startCheck();
    clock.advance(NetworkDetection::kMerge);
    drain();
  }
  void answer(size_t i, std::optional<models::IpInfo> ip) {
    lookups[i].complete(app::IpCheckResult{false, ip});
    drain();
  }
  const NetworkDetectionState& state() { return detection->state().get(); }

  common::ManualClock clock;
  common::Debouncer debouncer{clock};
  bool init = true;
  bool running = false;
  std::vector<app::Completer<app::IpCheckResult>> lookups;
  std::vector<app::CancelToken> tokens;
  std::unique_ptr<NetworkDetection> detection;
};

const models::IpInfo kHome{"192.0.2.7", "DE"};

TEST_F(NetworkDetectionTest, TriggersWithin300MsMakeOneLookupAndAStoppedProxyKeepsItsAddress) {
  EXPECT_EQ(state(), (NetworkDetectionState{true, std::nullopt}));
  detection->startCheck();
  clock.advance(100ms);
  detection->startCheck();
  clock.advance(299ms);
  EXPECT_TRUE(lookups.empty());
  detection->startCheck();
  clock.advance(300ms);
  ASSERT_EQ(lookups.size(), 1u);  // the first check runs although the proxy is stopped
  answer(0, kHome);
  EXPECT_EQ(state(), (NetworkDetectionState{false, kHome}));

  trigger();  // still stopped, and the last check ran stopped: the address stands
  EXPECT_EQ(lookups.size(), 1u);
  running = true;
  trigger();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(state(), (NetworkDetectionState{true, std::nullopt}));
  answer(1, models::IpInfo{"198.51.100.1", "JP"});
  running = false;
  trigger();  // the last check ran with the proxy on: look again
  EXPECT_EQ(lookups.size(), 3u);
}

TEST_F(NetworkDetectionTest, AFailureShowsTwoSecondsLateUnlessANewerCheckStarts) {
  trigger();
  answer(0, std::nullopt);
  clock.advance(1999ms);
  EXPECT_TRUE(state().isLoading);
  clock.advance(1ms);
  EXPECT_EQ(state(), (NetworkDetectionState{false, std::nullopt}));

  trigger();
  answer(1, std::nullopt);
  clock.advance(1s);
  trigger();  // a newer check within the two seconds: the old failure is never shown
  clock.advance(5s);
  EXPECT_TRUE(state().isLoading);
  // The newer check's own answer is what shows.
  answer(2, kHome);
  EXPECT_EQ(state(), (NetworkDetectionState{false, kHome}));
}

TEST_F(NetworkDetectionTest, AnOlderCheckIsCancelledAndItsAnswerDropped) {
  running = true;
  trigger();
  trigger();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_TRUE(tokens[0].isCancelled());
  EXPECT_FALSE(tokens[1].isCancelled());
  answer(0, kHome);
  EXPECT_EQ(state(), (NetworkDetectionState{true, std::nullopt}));
  answer(1, models::IpInfo{"203.0.113.9", "US"});
  EXPECT_EQ(state().ipInfo->ip, "203.0.113.9");
  // Disposal cancels a running check.
  trigger();
  detection.reset();
  EXPECT_TRUE(tokens[2].isCancelled());
}

TEST_F(NetworkDetectionTest, NothingRunsBeforeTheStartUpHasFinished) {
  init = false;
  trigger();
  EXPECT_TRUE(lookups.empty());
  EXPECT_EQ(NetworkDetectionState{}.toString(),
            "NetworkDetectionState(isLoading: true, ipInfo: null)");
}

}  // namespace
}  // namespace velora::actions
