/*
 * Picks the agent text for downloads and turns a caught exception into a log line plus a text for
 * the user. reportFailure gets that text from userFacingErrorMessage, may replace it for a core
 * that failed to start, then hands it to a dialog or a notice callback of the global state.
 */
#include "app/actions/framework.h"

#include "app/common/scheduling.h"
#include "app/config/desktop/script_evaluator.h"
#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/rpc.h"

namespace velora::actions {

// A blank choice counts as none: "  " trims to empty and falls back. Only the fallback reads
// packageUa, which throws while unset.
std::string GlobalState::ua(const std::optional<std::string>& globalUa) const {
  if (globalUa) {
    std::string t = common::trim(*globalUa);
    if (!t.empty()) return t;
  }
  return common::trim(packageUa.get());
}

// Rethrowing lets the catch clauses choose by type, so failure must not be null. A core failure
// with a cause recurses into that cause.
std::string userFacingErrorMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const app::MessageException& e) {
    return e.what();
  } catch (const app::CoreMethodException& e) {
    return e.message();
  } catch (const app::HelperException& e) {
    return e.message();
  } catch (const app::DesktopCoreFailure& e) {
    // The core process could not be started or ended: what went wrong below, if anything says.
    if (e.cause()) return userFacingErrorMessage(e.cause());
    return "The proxy component could not be started";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void reportFailure(GlobalState& global, const std::optional<std::string>& title,
                   const std::exception_ptr& failure, bool silence) {
  const std::string text = app::errorText(failure);
  common::log((title ? *title + " ===> " : std::string()) + text + ", " + common::stackTrace(),
              common::LogLevel::warning);
  std::string shown = userFacingErrorMessage(failure);
  // This second rethrow only tests the type; the catch-all stops other failures here.
  try {
    std::rethrow_exception(failure);
  } catch (const app::DesktopCoreFailure&) {
    if (global.coreStartFailureText) shown = global.coreStartFailureText(failure);
  } catch (...) {
  }
  // With neither callback set, the log line is the only trace.
  if (!silence && global.showMessage) {
    global.showMessage(global.tipTitle ? global.tipTitle() : std::string("Tip"), shown);
  } else if (global.notify) {
    global.notify(shown, models::MessageLevel::error);
  }
}

}  // namespace velora::actions
