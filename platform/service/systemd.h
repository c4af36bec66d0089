// The systemd backend of the service-manager layer.
//
// Registration becomes a unit file (plus a drop-in with the restart policy) that systemctl loads,
// enables, starts, stops and removes; the running service reports its status with sd_notify over
// $NOTIFY_SOCKET and receives the stop control as SIGTERM (or SIGINT).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/service/service.h"

namespace velora::platform::service {

// The unit file text of a service.
std::string SystemdUnitFile(const ServiceConfig& config);
// The drop-in that carries the recovery policy.
std::string SystemdRecoveryDropIn(const FailureActions& actions);
// Quotes one word for a unit file command line (systemd's quoting, '%' and '$' escaped).
std::string SystemdQuote(std::string_view word);
// Maps systemd's ActiveState to a state number (0 when unknown).
uint32_t StateFromActiveState(std::string_view active_state);
// The sd_notify message of a status report.
std::string NotifyMessage(const ServiceStatus& status);

class SystemdServiceManager final : public ServiceManagerConnector {
 public:
  explicit SystemdServiceManager(std::filesystem::path unit_dir = "/etc/systemd/system",
                                 std::string systemctl = "systemctl")
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}
  Result<ServiceManagerPtr> Open(uint32_t access) override;

 private:
  std::filesystem::path unit_dir_;
  std::string systemctl_;
};

class SystemdDispatcher final : public ServiceDispatcher {
 public:
  Status Run(std::string_view name, std::function<void()> service_main) override;
  Result<StatusReporter*> RegisterControlHandler(std::string_view name,
                                                 ControlHandler handler) override;
  uint32_t StoppedExitCode() const override { return stopped_exit_code_.load(); }

 private:
  class Reporter;
  std::mutex mu_;
  ControlHandler handler_;
  std::unique_ptr<StatusReporter> reporter_;
  std::atomic<uint32_t> stopped_exit_code_{0};
};

}  // namespace velora::platform::service
