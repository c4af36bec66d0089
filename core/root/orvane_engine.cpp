#include "core/root/orvane_engine.h"

#include "log/log.h"

namespace velora::core {

namespace {

class EngineLogSubscription final : public LogSubscription {
 public:
  explicit EngineLogSubscription(orvane::log::Subscription sub) : sub_(std::move(sub)) {}
  ~EngineLogSubscription() override { Close(); }

  std::optional<LogEvent> Next() override {
    if (!sub_) return std::nullopt;
    auto ev = sub_->Receive();
    if (!ev) return std::nullopt;
    return LogEvent{static_cast<LogLevel>(ev->level), std::move(ev->payload)};
  }
  void Close() override {
    if (sub_) orvane::log::UnSubscribe(sub_);
  }

 private:
  orvane::log::Subscription sub_;
};

}  // namespace

Task<Status> OrvaneEngine::StartListeners() {
  if (listeners_.start) co_await blocking_.Run(listeners_.start);
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::StopListeners() {
  if (listeners_.stop) co_await blocking_.Run(listeners_.stop);
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::UpdateConfig(UpdateParams params) {
  // Check everything first, then change: a refused update changes nothing.
  std::optional<orvane::log::LogLevel> level;
  if (params.log_level) {
    auto parsed = orvane::log::ParseLevel(*params.log_level);
    if (!parsed) co_return orvane::Fail(parsed.error());
    level = *parsed;
  }
  if (params.tcp_concurrent) dial_settings_.SetTcpConcurrent(*params.tcp_concurrent);
  if (level) orvane::log::SetLevel(*level);
  co_return co_await EmptyEngine::UpdateConfig(std::move(params));
}

LogLevel OrvaneEngine::CurrentLogLevel() {
  return static_cast<LogLevel>(orvane::log::Level());
}

std::unique_ptr<LogSubscription> OrvaneEngine::SubscribeLog() {
  return std::make_unique<EngineLogSubscription>(orvane::log::Subscribe());
}

Task<Status> OrvaneEngine::ForceGC() {
  orvane::log::Infoln("[APP] request force GC");
  co_return co_await EmptyEngine::ForceGC();
}

void LogEngineError(std::string_view text) { orvane::log::Errorln("%s", text); }

}  // namespace velora::core
