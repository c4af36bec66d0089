#include "helper/src/service/linux/service_main.h"

#include "helper/src/service/linux/command_line.h"

namespace velora::helper {

namespace {

svc::ServiceStatus Report(uint32_t state, uint32_t accepted, uint32_t checkpoint, uint32_t hint_ms,
                          uint32_t exit_code) {
  svc::ServiceStatus s;
  s.state = state;
  s.controls_accepted = accepted;
  s.checkpoint = checkpoint;
  s.wait_hint_ms = hint_ms;
  s.exit_code = exit_code;
  return s;
}

}  // namespace

std::string failure_reason(const Error& err) {
  std::string out = err.Text();
  if (!err.Unwrap().empty()) out += ": " + err.Unwrap().front().Text();
  return out;
}

void StopSignal::raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void StopSignal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

uint32_t service_control_handler(uint32_t control, ControlContext& context) {
  switch (control) {
    case svc::kControlStop:
      context.signal->raise();
      return 0;
    case svc::kControlInterrogate:
      return 0;
    default:
      return svc::kErrorCallNotImplemented;
  }
}

orvane::Status serve_helper_api(svc::StatusReporter& reporter, StopSignal& stop,
                                const HelperConfig& config) {
  HelperServer server(config);
  if (auto st = server.bind(); !st) {
    return orvane::Fail(Error::Wrap("bind helper server: " + st.error().Text(), st.error()));
  }
  if (auto st = reporter.SetStatus(Report(svc::kRunning, svc::kAcceptStop, 0, 0, 0)); !st) {
    return orvane::Fail(Error::Wrap("report helper service running", st.error()));
  }
  server.start();
  stop.wait();
  (void)reporter.SetStatus(Report(svc::kStopPending, 0, 1, 10000, 0));
  server.shutdown();
  server.stop_core();
  return orvane::Ok();
}

orvane::Status service_main(svc::ServiceDispatcher& dispatcher, const HelperConfig& config) {
  auto stop = std::make_shared<StopSignal>();
  auto context = std::make_shared<ControlContext>(stop);
  auto reporter = dispatcher.RegisterControlHandler(kServiceName, [context](uint32_t control) {
    return service_control_handler(control, *context);
  });
  context.reset();  // from here on only the handler holds it
  if (!reporter) {
    return orvane::Fail(
        service_manager_failure("register helper service control handler", reporter.error()));
  }
  svc::StatusReporter& status = **reporter;
  if (auto st = status.SetStatus(Report(svc::kStartPending, 0, 1, 10000, 0)); !st) {
    return orvane::Fail(service_manager_failure("report helper service startup", st.error()));
  }
  orvane::Status run;
  try {
    run = serve_helper_api(status, *stop, config);
  } catch (const std::system_error& e) {
    // The runtime's threads could not be created.
    Error failed = Error::Wrap("create helper runtime", Error::New(e.what()));
    auto stopped = Report(svc::kStopped, 0, 0, 0, 1);
    stopped.reason = failure_reason(failed);
    (void)status.SetStatus(stopped);
    return orvane::Fail(std::move(failed));
  }
  if (!run) run = orvane::Fail(Error::Wrap("run helper service", run.error()));
  auto stopped = Report(svc::kStopped, 0, 0, 0, run ? 0 : 1);
  if (!run) stopped.reason = failure_reason(run.error());
  if (auto st = status.SetStatus(stopped); !st) {
    return orvane::Fail(service_manager_failure("report helper service stopped", st.error()));
  }
  return run;
}

}  // namespace velora::helper
