#include "app/shell/gate.h"

#include <QCoreApplication>

#include "app/config/desktop/script_evaluator.h"
#include "app/corelink/desktop/error_message.h"
#include "app/corelink/desktop/launch_policy.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/rpc.h"

namespace velora::ui {

namespace {
QString& logFileSlot() {
  static QString path;
  return path;
}
}  // namespace

void setLogFileForTexts(const QString& path) { logFileSlot() = path; }

QString withLogFile(const char* key) {
  const QString text = qtTrId(key);
  return text.contains(QLatin1String("%1")) ? text.arg(logFileSlot()) : text;
}

QString syncFailureText(std::string_view step, const std::exception_ptr& failure) {
  // A launch that the system's application control refused says so, with what to do.
  if (auto blocked = app::blockedLaunchText(failure)) {
    if (blocked->messageKey == "coreBlockedBySmartAppControlTip") {
      return qtTrId("coreBlockedBySmartAppControlTip");
    }
    const QString text = qtTrId("coreBlockedByPolicyTip");
    return text.contains(QLatin1String("%1")) ? text.arg(blocked->osError.value_or(0)) : text;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const app::DesktopCoreFailure&) {
    // The core's process could not be started, or it ended: a missing or broken installation.
    return withLogFile("coreStartFailed");
  } catch (const app::CoreMethodException& e) {
    // No answer from the core, or its link broke.
    if (e.isCoreUnavailable() || e.code() == "no_response" || step != "installProfile") {
      return withLogFile("coreNotResponding");
    }
    return QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    if (step == "fetchProfile") return qtTrId("profileFetchFailed");
    // A start refused for want of a plan says so in the user's words.
    if (step == "startCore" && dynamic_cast<const app::MessageException*>(&e)) {
      return QString::fromStdString(e.what());
    }
    if (step == "attach" || step == "startCore") return withLogFile("coreStartFailed");
    // The core's reading of the account's profile (a parser's line and column) is for the log
    // and for support, not for the user.
    if (step == "installProfile") return withLogFile("profileUnreadable");
    return QString::fromStdString(app::errorMessage(std::current_exception()));
  } catch (...) {
    return withLogFile("coreNotResponding");
  }
}

}  // namespace velora::ui
