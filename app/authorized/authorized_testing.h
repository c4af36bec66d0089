// Shared set-up of the account tests: one test certificate authority per run, a fake service on
// loopback, a client that trusts only that authority beside the system's, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/authorized/client.h"
#include "app/authorized/controller.h"
#include "app/corelink/testing/app_testing.h"
#include "tests/fakes/account/fake_account_service.h"

namespace velora::authorized::testing {

using app::testing::runSync;
using app::testing::waitUntil;
using fakes::FakeAccountService;
using namespace std::chrono_literals;

inline const fakes::TestTls& testTls() {
  static app::testing::TempDir dir;
  static fakes::TestTls tls = fakes::TestTls::make(QString::fromStdString(dir.path()));
  return tls;
}

// Wall time of the manual clock's origin.
inline DateTime origin() { return *models::parseIso8601("2026-03-01T00:00:00Z"); }
inline std::string isoAt(std::chrono::seconds offset) {
  return models::formatIso8601(origin() +
                               std::chrono::duration_cast<std::chrono::microseconds>(offset));
}

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<FakeAccountService>(testTls());
    ASSERT_TRUE(service->start());
    client = makeClient(service->baseUrl());
  }
  void TearDown() override {
    controller.reset();
    app::testing::drain();
  }

  std::unique_ptr<AuthorizedClient> makeClient(
      QString base, bool trustTestCa = true,
      std::function<manager::HttpPolicyState()> policy = {}) {
    AuthorizedClient::Options o;
    o.baseUrl = base;
    o.policy = std::move(policy);
    if (trustTestCa) o.extraCaCertificates = {testTls().ca};
    o.clock = &clock;
    return std::make_unique<AuthorizedClient>(o);
  }

  // A controller over the storage; waits until its start has ended.
  AuthController& start(bool waitForStart = true) {
    AuthController::Options o;
    o.client = client.get();
    o.storage = store ? store : &storage;
    o.clock = &clock;
    o.wallOrigin = origin();
    o.deviceName = "test-host";
    controller = std::make_unique<AuthController>(o);
    if (waitForStart) runSync(controller->initialized());
    return *controller;
  }

  AuthController& signedIn(const std::string& expiresAt = isoAt(std::chrono::hours(24 * 30))) {
    service->accounts["alice"] = {"pw", expiresAt, false};
    auto& c = start();
    runSync(c.login("alice", "pw"));
    EXPECT_EQ(c.current().phase, AuthPhase::authorized);
    return c;
  }

  app::ManualClock clock;
  MemorySecureStorage storage;
  // The store the controller uses when set; else `storage`.
  SecureStorage* store = nullptr;
  std::unique_ptr<FakeAccountService> service;
  std::unique_ptr<AuthorizedClient> client;
  std::unique_ptr<AuthController> controller;
};

}  // namespace velora::authorized::testing
