// The helper's service run: status reports, the control handler with its stop signal, the HTTP
// server's life from bind to drain, and the final stop of the managed core.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "helper/src/service/hub/server.h"
#include "platform/service/service.h"

namespace velora::helper {

namespace svc = velora::platform::service;

// A one-shot flag with a waiter; a raise before the wait begins is not lost.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// What the control handler holds. Once the handler lets go of it (after a stop), the stop signal
// counts as raised.
struct ControlContext {
  explicit ControlContext(std::shared_ptr<StopSignal> s) : signal(std::move(s)) {}
  ~ControlContext() { signal->raise(); }
  std::shared_ptr<StopSignal> signal;
};

uint32_t service_control_handler(uint32_t control, ControlContext& context);

// Binds, reports Running, serves until the stop signal, drains, stops the managed core.
Status serve_helper_api(svc::StatusReporter& reporter, StopSignal& stop,
                        const HelperConfig& config);

// One line on why a run failed: the error's own text and the one beneath it.
std::string failure_reason(const Error& err);

// The service's run, from StartPending to Stopped. A failed run's reason goes with its Stopped
// report.
Status service_main(svc::ServiceDispatcher& dispatcher, const HelperConfig& config);

}  // namespace velora::helper
