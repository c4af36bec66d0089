// The engine as the core host sees it, on the subsystems that exist: the engine log and its
// level, and the dial settings that updateConfig changes. Everything else answers as EmptyEngine
// does until its subsystem is built.
#pragma once

#include "component/dialer/settings.h"
#include "core/host/engine.h"

namespace velora::core {

class OrvaneEngine : public EmptyEngine {
 public:
  OrvaneEngine(orvane::runtime::BlockingPool& blocking,
               orvane::component::dialer::Settings& dial_settings)
      : EmptyEngine(blocking), dial_settings_(dial_settings) {}

  // Engine
  Task<Status> UpdateConfig(UpdateParams params) override;
  LogLevel CurrentLogLevel() override;
  std::unique_ptr<LogSubscription> SubscribeLog() override;
  Task<Status> ForceGC() override;

 private:
  orvane::component::dialer::Settings& dial_settings_;
};

// Writes an error line to the engine log (the core host's own error reports).
void LogEngineError(std::string_view text);

}  // namespace velora::core
