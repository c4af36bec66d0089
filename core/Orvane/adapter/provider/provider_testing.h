// Test-only stand-ins for proxies: a proxy whose liveness, delay and dial outcome the test sets,
// and which counts its dials and delay tests (and how many tests ran at once).
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "adapter/outbound/base.h"
#include "common/net/pipe.h"
#include "constant/adapter_type.h"
#include "constant/adapters.h"

namespace orvane::adapter::provider::testing {

// Must be owned by a shared_ptr, since Adapter hands out a pointer to the object itself. The mutex
// guards liveness, delay, dial error and the URL list, while the counters and the other settings
// are atomics, so a test thread may change or read them while a check runs on the loop.
class FakeProxy final : public constant::Proxy, public std::enable_shared_from_this<FakeProxy> {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::kShadowsocks)
      : name_(std::move(name)), type_(type) {}

  // State the test sets.
  void SetAlive(bool alive, uint16_t delay = 0) {
    std::lock_guard lk(mu_);
    alive_ = alive;
    delay_ = delay;
  }
  void SetDialError(Error e) {
    std::lock_guard lk(mu_);
    dial_error_ = std::move(e);
  }
  void SetUDP(bool v) { udp_ = v; }
  // The delay a URLTest reports (0: it fails).
  void SetTestDelay(uint16_t d) { test_delay_ = d; }

  std::atomic<int> dials{0};
  std::atomic<int> tests{0};
  std::vector<std::string> TestedUrls() const {
    std::lock_guard lk(mu_);
    return tested_urls_;
  }

  // constant::Proxy
  constant::ProxyAdapterPtr Adapter() const override {
    // In a const method shared_from_this gives a pointer to const, hence the cast. On an object
    // that no shared_ptr owns it throws std::bad_weak_ptr.
    return std::const_pointer_cast<FakeProxy>(shared_from_this());
  }
  // The URL is ignored: one liveness setting answers for every test URL.
  bool AliveForTestUrl(const std::string&) const override {
    std::lock_guard lk(mu_);
    return alive_;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override {
    std::lock_guard lk(mu_);
    // 65535, the largest uint16_t, stands for "no usable delay". A fresh fake is alive with delay
    // 0 and so reports 65535 until SetAlive gives it a delay.
    return alive_ && delay_ != 0 ? delay_ : 65535;
  }
  boost::asio::awaitable<Result<uint16_t>> URLTest(const context::Context&, std::string url,
                                                   constant::StatusRanges) override {
    // Counted before the outcome is known, so failed tests count as well.
    ++tests;
    {
      std::lock_guard lk(mu_);
      tested_urls_.push_back(url);
    }
    uint16_t d = test_delay_.load();
    if (d == 0) co_return Fail("test failed");
    co_return d;
  }
  std::string Addr() const override { return ""; }
  Status Close() override { return Ok(); }
  boost::asio::awaitable<Result<constant::ConnPtr>> DialContext(
      const context::Context&, const constant::Metadata&) override {
    ++dials;
    // The error is copied inside its own scope, so the lock is released before the coroutine can
    // suspend.
    Error e;
    {
      std::lock_guard lk(mu_);
      e = dial_error_;
    }
    if (e) co_return Fail(e);
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    // Holding the far end keeps it alive as long as the fake; otherwise it would be dropped when
    // this call returns.
    peers_.push_back(b);
    co_return outbound::NewConn(a, *this, orvane::clock::System());
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  boost::asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const context::Context&, const constant::Metadata&) override {
    co_return Fail("no packets here");
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + name_ + "\"}"; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  const std::string name_;
  const constant::AdapterType type_;
  mutable std::mutex mu_;
  bool alive_ = true;
  uint16_t delay_ = 0;
  Error dial_error_;
  std::atomic<bool> udp_{true};
  // Nonzero by default, so URLTest succeeds unless a test sets 0.
  std::atomic<uint16_t> test_delay_{10};
  std::vector<std::string> tested_urls_;
  std::vector<net::ConnPtr> peers_;
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

inline std::vector<constant::ProxyPtr> AsProxies(const std::vector<FakeProxyPtr>& in) {
  // Each element converts to the interface pointer and shares ownership, so the test and the
  // health check see the same fakes.
  return {in.begin(), in.end()};
}

}  // namespace orvane::adapter::provider::testing
