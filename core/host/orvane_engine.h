// The engine as the core host sees it, on the subsystems that exist: the engine log and its
// level. Everything else answers as EmptyEngine does until its subsystem is built.
#pragma once

#include "core/host/engine.h"

namespace velora::core {

class OrvaneEngine : public EmptyEngine {
 public:
  std::string UpdateConfig(const UpdateParams& params) override;
  LogLevel CurrentLogLevel() override;
  std::unique_ptr<LogSubscription> SubscribeLog() override;
  void ForceGC() override;
};

// Writes an error line to the engine log (the core host's own error reports).
void LogEngineError(std::string_view text);

}  // namespace velora::core
