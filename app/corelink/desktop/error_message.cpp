/*
 * Turns a stored exception into the text a user sees by rethrowing it and matching its type, from
 * the specific types down to std::exception, whose what() may hold the debug form.
 */
#include "app/corelink/desktop/error_message.h"

#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/rpc.h"

namespace velora::app {

std::string errorMessage(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const CoreMethodException& e) {
    return e.message();
  } catch (const HelperException& e) {
    return e.message();
  } catch (const DesktopCoreFailure& e) {
    // The cause goes through the same matching, so a helper's refusal behind a failed start shows
    // the helper's message.
    if (e.cause()) return errorMessage(e.cause());
    return "The proxy component could not be started";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace velora::app
