// The proxy table's entry: an outbound with its health state (the alive flag and the recent
// delays, once for the proxy and once per test address), the delay test, and the JSON form that
// the host and the controller hand out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/queue/queue.h"
#include "common/rcumap/map.h"
#include "component/ca/ca.h"
#include "constant/adapters.h"

namespace orvane::adapter {

template <class T>
using Task = boost::asio::awaitable<T>;

// The delay-test settings of the engine, owned by the composition root: the unified-delay flag
// (written when a configuration is applied) and the hook that reports every test.
class DelaySettings {
 public:
  using DelayHook =
      std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;

  void SetUnifiedDelay(bool v) { unified_.store(v, std::memory_order_relaxed); }
  bool UnifiedDelay() const { return unified_.load(std::memory_order_relaxed); }
  void SetDelayTestHook(DelayHook h) {
    std::lock_guard lk(mu_);
    hook_ = std::move(h);
  }
  DelayHook Hook() const {
    std::lock_guard lk(mu_);
    return hook_;
  }

 private:
  std::atomic<bool> unified_{false};
  mutable std::mutex mu_;
  DelayHook hook_;
};
using DelaySettingsPtr = std::shared_ptr<DelaySettings>;

// What a Proxy needs of the engine.
struct ProxyDeps {
  DelaySettingsPtr settings;
  // Measures delays, bounds the test's request and stamps history records (required).
  orvane::clock::ClockPtr clock;
  // The engine's trust pool, that https test addresses are checked against (required for them:
  // without it such a test fails with "tls: no trust pool given").
  component::ca::TrustStorePtr trust;
  // Sent as User-Agent when not empty.
  std::string user_agent;
};

// How many delay records each history keeps.
inline constexpr size_t kHistoryLength = 10;
// The bounds of one delay test's request and of its TLS handshake.
inline constexpr auto kTestRequestTimeout = std::chrono::seconds(30);
inline constexpr auto kTestHandshakeTimeout = std::chrono::seconds(10);

class Proxy final : public constant::Proxy {
 public:
  Proxy(constant::ProxyAdapterPtr adapter, ProxyDeps deps);

  // constant::Proxy
  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  Task<Result<uint16_t>> URLTest(const context::Context& ctx, std::string url,
                                 constant::StatusRanges expected) override;
  // constant::ProxyAdapter
  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override {
    return adapter_->DialContext(ctx, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override {
    return adapter_->ListenPacketContext(ctx, m);
  }
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

  bool Alive() const { return alive_.load(); }

 private:
  struct State {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{kHistoryLength};
  };
  using StatePtr = std::shared_ptr<State>;

  // The test itself: the delay and whether the status was expected.
  struct Outcome {
    uint16_t delay = 0;
    bool satisfied = false;
  };
  Task<Result<Outcome>> Measure(const context::Context& ctx, const std::string& url,
                                const constant::StatusRanges& expected);
  void Record(const std::string& url, const Result<Outcome>& r);
  orvane::clock::ClockPtr Clock() const;
  constant::WallTime WallNow() const;

  constant::ProxyAdapterPtr adapter_;
  ProxyDeps deps_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{kHistoryLength};
  mutable rcumap::Map<std::string, StatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter, ProxyDeps deps);

// The destination of a test address: its host and port (80 for http, 443 for https when none is
// written); "%s scheme not Support" for any other scheme without a port.
Result<constant::Metadata> UrlToMetadata(const std::string& url);

}  // namespace orvane::adapter
