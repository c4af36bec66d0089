#include "app/program/tun_authorization.h"

#include <utility>

namespace velora::root {

TunAuthorization::TunAuthorization(app::HelperClient& helper,
                                   std::function<void(const std::string&)> notifyError,
                                   Elevate elevate)
    : helper_(helper), notifyError_(std::move(notifyError)), elevate_(std::move(elevate)) {
  if (!elevate_) elevate_ = [](QString path) { return app::launchElevatedHelperInstall(path); };
}

QCoro::Task<providers::AuthorizeCode> TunAuthorization::authorize() {
  const QString helperPath = helper_.helperPath();
  std::function<QCoro::Task<bool>()> elevate = [elevate = elevate_, helperPath]() {
    return elevate(helperPath);
  };
  QCoro::Task<app::AuthorizeCode> registering =
      helper_.registerHelperService(std::move(elevate), notifyError_);
  const app::AuthorizeCode code = co_await std::move(registering);
  switch (code) {
    case app::AuthorizeCode::none:
      co_return providers::AuthorizeCode::none;
    case app::AuthorizeCode::success:
      co_return providers::AuthorizeCode::success;
    case app::AuthorizeCode::error:
      break;
  }
  co_return providers::AuthorizeCode::error;
}

}  // namespace velora::root
