#include "core/host/orvane_engine.h"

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

std::string OrvaneEngine::UpdateConfig(const UpdateParams& params) {
  if (params.log_level) {
    auto level = orvane::log::ParseLevel(*params.log_level);
    if (!level) return level.error().Text();
    orvane::log::SetLevel(*level);
  }
  return EmptyEngine::UpdateConfig(params);
}

LogLevel OrvaneEngine::CurrentLogLevel() {
  return static_cast<LogLevel>(orvane::log::Level());
}

std::unique_ptr<LogSubscription> OrvaneEngine::SubscribeLog() {
  return std::make_unique<EngineLogSubscription>(orvane::log::Subscribe());
}

void OrvaneEngine::ForceGC() {
  orvane::log::Infoln("[APP] request force GC");
  EmptyEngine::ForceGC();
}

void LogEngineError(std::string_view text) { orvane::log::Errorln("%s", text); }

}  // namespace velora::core
