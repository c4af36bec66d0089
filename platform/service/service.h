// The service-manager layer of the helper.
//
// Windows runs the helper as a service of its service control manager; Linux runs it as a systemd
// unit. The helper's install, uninstall and run logic is written once against the small
// interfaces below, which speak in the service control manager's terms (states 1 to 7, status
// reports with checkpoints and wait hints, stop controls, and the system error numbers that the
// manager returns). The systemd backend maps them onto systemd; the fake in fake_service_manager.h
// scripts them on a virtual clock for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace velora::platform::service {

using orvane::Error;
using orvane::Result;
using orvane::Status;

// System error numbers that the service control manager returns and the helper tolerates.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;

// The category of the service control manager's error numbers (their descriptions are the
// system's own texts).
const std::error_category& SystemCategory();
// An operating-system error of the service control manager: "<description> (os error N)".
Error SystemError(uint32_t code);
// An errno failure in the same shape: "<strerror> (os error N)".
Error ErrnoError(int err);
// The service-manager error number carried by err's chain, if any.
std::optional<uint32_t> SystemErrorNumber(const Error& err);

// Service states by number.
enum : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};
// "Stopped", "StartPending", ...; empty for a number outside 1 to 7.
std::string_view StateName(uint32_t state);

// Controls.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlParamChange = 6;
inline constexpr uint32_t kControlPreshutdown = 0x0F;
inline constexpr uint32_t kAcceptStop = 1;

// Access rights.
inline constexpr uint32_t kManagerConnect = 0x0001;
inline constexpr uint32_t kManagerCreateService = 0x0002;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceChangeConfig = 0x0002;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kServiceDelete = 0x10000;

inline constexpr uint32_t kServiceOwnProcess = 0x10;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kErrorControlNormal = 1;
inline constexpr uint32_t kActionRestart = 1;

// One status report of a running service.
struct ServiceStatus {
  uint32_t service_type = kServiceOwnProcess;
  uint32_t state = 0;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  // Why the service stopped, for a failed run; the service manager shows it beside the state.
  std::string reason;
  bool operator==(const ServiceStatus&) const = default;
};

// What a service is registered with. No account means LocalSystem (root on Linux).
struct ServiceConfig {
  std::string name;
  std::string display_name;
  uint32_t service_type = kServiceOwnProcess;
  uint32_t start_type = kAutoStart;
  uint32_t error_control = kErrorControlNormal;
  std::string binary_path;  // already quoted where needed
  // "NAME=value" settings of the service's environment, in order.
  std::vector<std::string> environment;
  bool operator==(const ServiceConfig&) const = default;
};

struct FailureAction {
  uint32_t type = 0;
  uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};
struct FailureActions {
  uint32_t reset_period_s = 0;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// An open service; the handle closes when the object is destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status Start() = 0;
  // The current state number (callers check that it lies in 1 to 7).
  virtual Result<uint32_t> QueryState() = 0;
  // Sends a control; returns the state in the status that the manager answers with.
  virtual Result<uint32_t> Control(uint32_t control) = 0;
  virtual Status Delete() = 0;
  virtual Status SetFailureActions(const FailureActions& actions) = 0;
  // The environment settings it was registered with.
  virtual Result<std::vector<std::string>> QueryEnvironment() = 0;
};
using ServicePtr = std::unique_ptr<Service>;

// An open connection to the service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<ServicePtr> OpenService(std::string_view name, uint32_t access) = 0;
  virtual Result<ServicePtr> CreateService(const ServiceConfig& config, uint32_t access) = 0;
};
using ServiceManagerPtr = std::unique_ptr<ServiceManager>;

// Opens the local service manager (default database).
class ServiceManagerConnector {
 public:
  virtual ~ServiceManagerConnector() = default;
  virtual Result<ServiceManagerPtr> Open(uint32_t access) = 0;
};

// The clock that the waits read; tests move it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The waits' clock over the clock the program was given: Now reads it, and Sleep blocks the
// calling thread until it has moved on by the pause (a manual clock wakes it on Advance).
class ProgramClock final : public Clock {
 public:
  explicit ProgramClock(orvane::clock::ClockPtr clock);
  std::chrono::steady_clock::time_point Now() override;
  void Sleep(std::chrono::milliseconds d) override;

 private:
  const orvane::clock::ClockPtr clock_;
};

// Succeeds when the file at the absolute path `path` can be run as root: a regular file that root
// owns and no one else can write, in folders that root owns and no one else can write, sticky or
// not (in a sticky folder others cannot touch root's entries, but they can make any name that is
// missing, and a folder on the path can go missing), all the way up to "/". Symbolic links on the
// way are refused. The error names the first part that fails.
Status CheckRootOnlyPath(const std::string& path);

// The service side: the status reports of a running service.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status SetStatus(const ServiceStatus& status) = 0;
};

// The control handler: answers a control code with a system error number (0 = no error).
using ControlHandler = std::function<uint32_t(uint32_t control)>;

// The dispatcher that hands the process to the service manager. Run blocks the calling thread,
// runs `service_main` on a thread of its own and delivers controls to the handler that
// service_main registers, on the calling thread; it returns once service_main has returned.
class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  virtual Status Run(std::string_view name, std::function<void()> service_main) = 0;
  // Registers the control handler of the service; the reporter stays valid until Run returns.
  virtual Result<StatusReporter*> RegisterControlHandler(std::string_view name,
                                                         ControlHandler handler) = 0;
  // The exit code of the last Stopped report (the process's exit code on Linux).
  virtual uint32_t StoppedExitCode() const = 0;
};

}  // namespace velora::platform::service
