#include "app/core/desktop/error_message.h"

#include "app/core/desktop/helper_client.h"
#include "app/core/desktop/lifecycle.h"
#include "app/core/desktop/rpc.h"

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
    if (e.cause()) return errorMessage(e.cause());
    return "The proxy component could not be started";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace velora::app
