// The engine as the core host sees it, on the subsystems that exist: the engine log and its
// level, and the dial settings that updateConfig changes. Everything else answers as EmptyEngine
// does until its subsystem is built.
#pragma once

#include <functional>

#include "component/dialer/settings.h"
#include "core/host/engine.h"

namespace velora::core {

class OrvaneEngine : public EmptyEngine {
 public:
  // What startListener and stopListener do to the engine's listeners (run on the blocking pool:
  // opening and closing sockets waits for the workers).
  struct ListenerControl {
    std::function<void()> start;
    std::function<void()> stop;
  };
  OrvaneEngine(orvane::runtime::BlockingPool& blocking,
               orvane::component::dialer::Settings& dial_settings, ListenerControl listeners = {})
      : EmptyEngine(blocking), dial_settings_(dial_settings), listeners_(std::move(listeners)) {}

  // Engine
  Task<Status> UpdateConfig(UpdateParams params) override;
  LogLevel CurrentLogLevel() override;
  std::unique_ptr<LogSubscription> SubscribeLog() override;
  Task<Status> ForceGC() override;
  Task<Status> StartListeners() override;
  Task<Status> StopListeners() override;

 private:
  orvane::component::dialer::Settings& dial_settings_;
  ListenerControl listeners_;
};

// Writes an error line to the engine log (the core host's own error reports).
void LogEngineError(std::string_view text);

}  // namespace velora::core
