// The setup action's TUN authorisation. TUN needs the core that the helper runs with the system's
// rights: the helper is made ready, installed through the system's authorisation prompt when it
// does not answer; what went wrong is told as an error notice.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <string>

#include "app/corelink/desktop/helper_client.h"
#include "app/providers/containers.h"

namespace velora::root {

class TunAuthorization {
 public:
  // Installs the helper at the path with the system's rights; true when the installation ran.
  using Elevate = std::function<QCoro::Task<bool>(QString helperPath)>;
  // `notifyError` gets the message key of a failure. Without `elevate` the installation goes
  // through the system's prompt (app::launchElevatedHelperInstall).
  TunAuthorization(app::HelperClient& helper, std::function<void(const std::string&)> notifyError,
                   Elevate elevate = {});

  QCoro::Task<providers::AuthorizeCode> authorize();

 private:
  app::HelperClient& helper_;
  std::function<void(const std::string&)> notifyError_;
  Elevate elevate_;
};

}  // namespace velora::root
