#include "platform/service/service.h"

#include <cerrno>
#include <cstring>

#include "common/clock/block.h"

namespace velora::platform::service {

namespace {

class SystemErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "service-manager"; }
  std::string message(int code) const override {
    switch (static_cast<uint32_t>(code)) {
      case kErrorAccessDenied:
        return "Access is denied.";
      case kErrorCallNotImplemented:
        return "This function is not supported on this system.";
      case kErrorServiceAlreadyRunning:
        return "An instance of the service is already running.";
      case kErrorServiceDoesNotExist:
        return "The specified service does not exist as an installed service.";
      case kErrorServiceCannotAcceptCtrl:
        return "The service cannot accept control messages at this time.";
      case kErrorServiceNotActive:
        return "The service has not been started.";
      case kErrorFailedServiceControllerConnect:
        return "The service process could not connect to the service controller.";
      case kErrorServiceMarkedForDelete:
        return "The specified service has been marked for deletion.";
      default:
        return "Unknown error";
    }
  }
};

}  // namespace

const std::error_category& SystemCategory() {
  static const SystemErrorCategory category;
  return category;
}

Error SystemError(uint32_t code) {
  std::error_code ec(static_cast<int>(code), SystemCategory());
  return Error::FromCode(ec, fmt::format("{} (os error {})", ec.message(), code));
}

Error ErrnoError(int err) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, fmt::format("{} (os error {})", std::strerror(err), err));
}

std::optional<uint32_t> SystemErrorNumber(const Error& err) {
  auto code = err.Code();
  if (code && code.category() == SystemCategory()) return static_cast<uint32_t>(code.value());
  return std::nullopt;
}

std::string_view StateName(uint32_t state) {
  switch (state) {
    case kStopped:
      return "Stopped";
    case kStartPending:
      return "StartPending";
    case kStopPending:
      return "StopPending";
    case kRunning:
      return "Running";
    case kContinuePending:
      return "ContinuePending";
    case kPausePending:
      return "PausePending";
    case kPaused:
      return "Paused";
    default:
      return {};
  }
}

ProgramClock::ProgramClock(orvane::clock::ClockPtr clock)
    : clock_(orvane::clock::Require(std::move(clock), "service waits")) {}

std::chrono::steady_clock::time_point ProgramClock::Now() { return clock_->Now(); }

void ProgramClock::Sleep(std::chrono::milliseconds d) { orvane::clock::BlockFor(*clock_, d); }

}  // namespace velora::platform::service
