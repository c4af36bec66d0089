#include "app/shell/gate.h"

#include <QCoreApplication>

#include "app/corelink/desktop/error_message.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/rpc.h"

namespace velora::ui {

QString syncFailureText(std::string_view step, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const app::DesktopCoreFailure&) {
    // The core's process could not be started, or it ended: a missing or broken installation.
    return qtTrId("coreStartFailed");
  } catch (const app::CoreMethodException& e) {
    // No answer from the core, or its link broke.
    if (e.isCoreUnavailable() || e.code() == "no_response" || step != "installProfile") {
      return qtTrId("coreNotResponding");
    }
    return QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    if (step == "fetchProfile") return qtTrId("profileFetchFailed");
    if (step == "attach" || step == "startCore") return qtTrId("coreStartFailed");
    // The core's reading of the account's profile (a parser's line and column) is for the log
    // and for support, not for the user.
    if (step == "installProfile") return qtTrId("profileUnreadable");
    return QString::fromStdString(app::errorMessage(std::current_exception()));
  } catch (...) {
    return qtTrId("coreNotResponding");
  }
}

}  // namespace velora::ui
