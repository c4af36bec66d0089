/*
 * Works out whether a failed start was refused by policy, and which message key to show for it.
 * blockedLaunchText goes through isPolicyBlockedLaunch to launchOsError, which unwraps lifecycle
 * failures and takes the number from the process or helper exception inside. The control state is
 * read, through a replaceable reader, once the number has proved to be a policy block, and it
 * chooses between the two keys.
 */
#include "app/corelink/desktop/launch_policy.h"

#include <regex>

#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/lifecycle.h"

namespace velora::app {

std::string smartAppControlStateText(SmartAppControlState s) {
  switch (s) {
    case SmartAppControlState::off:
      return "SmartAppControlState.off";
    case SmartAppControlState::on:
      return "SmartAppControlState.on";
    case SmartAppControlState::evaluation:
      return "SmartAppControlState.evaluation";
    case SmartAppControlState::unknown:
      return "SmartAppControlState.unknown";
  }
  return "?";
}

bool isPolicyBlockError(int e) { return e == 225 || e == 577 || e == 1260; }

namespace {

// The structured osError wins; one that is missing or not an int64 falls through to the message,
// where "(os error 225)" gives 225.
std::optional<int> helperOsError(const HelperException& e) {
  if (const auto& d = e.details(); d && d->is_object()) {
    if (const auto* v = d->get_object().if_contains("osError"); v && v->is_int64()) {
      return static_cast<int>(v->get_int64());
    }
  }
  static const std::regex kOsError("os error (\\d+)");
  std::smatch m;
  if (std::regex_search(e.message(), m, kOsError)) {
    try {
      return std::stoi(m[1].str());
    } catch (...) {
      // Digits too large for an int make stoi throw, which counts as no number.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> launchOsError(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const DesktopCoreFailure& f) {
    // Recurses through any depth of wrapping; a failure without a cause ends at the null check
    // above.
    return launchOsError(f.cause());
  } catch (const ProcessException& e) {
    if (e.errorCode() != 0) return e.errorCode();
    return std::nullopt;
  } catch (const HelperException& e) {
    // Other helper codes give no number even if their message contains one.
    if (e.code() == "processLaunchFailed") return helperOsError(e);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

bool isPolicyBlockedLaunch(const std::exception_ptr& failure) {
  auto e = launchOsError(failure);
  return e && isPolicyBlockError(*e);
}

SmartAppControlState smartAppControlStateFromValue(std::optional<long long> value) {
  if (!value) return SmartAppControlState::unknown;
  switch (*value) {
    case 0:
      return SmartAppControlState::off;
    case 1:
      return SmartAppControlState::on;
    case 2:
      return SmartAppControlState::evaluation;
    default:
      return SmartAppControlState::unknown;
  }
}

SmartAppControlState readSmartAppControlState() {
  return smartAppControlStateFromValue(std::nullopt);
}

std::function<SmartAppControlState()>& smartAppControlStateReader() {
  // One reader for the whole process: assigning through the returned reference changes it for
  // later callers too.
  static std::function<SmartAppControlState()> reader = readSmartAppControlState;
  return reader;
}

std::optional<BlockedLaunchText> blockedLaunchText(const std::exception_ptr& failure) {
  if (!isPolicyBlockedLaunch(failure)) return std::nullopt;
  const auto state = smartAppControlStateReader()();
  if (state == SmartAppControlState::on || state == SmartAppControlState::evaluation) {
    return BlockedLaunchText{"coreBlockedBySmartAppControlTip", std::nullopt};
  }
  // The number goes with this text alone; error 1260 with the control off gives the policy key and
  // 1260.
  return BlockedLaunchText{"coreBlockedByPolicyTip", launchOsError(failure)};
}

}  // namespace velora::app
