#include "app/config/desktop/error_texts.h"

#include "app/config/desktop/request.h"
#include "app/corelink/desktop/launch_policy.h"
#include "app/corelink/desktop/rpc.h"

namespace velora::app {

std::string compactError(const std::exception_ptr& failure) {
  if (!failure) return "<nil>";
  try {
    std::rethrow_exception(failure);
  } catch (const HttpException& e) {
    return e.compact();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

std::optional<std::string> networkErrorMessage(const std::exception_ptr& failure,
                                               const common::Messages& messages) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const CoreMethodException& e) {
    if (e.code() == "request_bad_response") return messages("networkException", {});
    if (e.code() == "request_error") return messages("unknownNetworkError", {});
  } catch (const HttpException& e) {
    return messages(
        e.kind() == HttpException::Kind::badResponse ? "networkException" : "unknownNetworkError",
        {});
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> coreLaunchBlockedMessage(const std::exception_ptr& failure,
                                                    const common::Messages& messages) {
  auto blocked = blockedLaunchText(failure);
  if (!blocked) return std::nullopt;
  std::vector<std::string> args;
  if (blocked->osError) args.push_back(std::to_string(*blocked->osError));
  return messages(blocked->messageKey, args);
}

std::string userFacingErrorMessage(const std::exception_ptr& failure,
                                   const common::Messages& messages) {
  if (auto network = networkErrorMessage(failure, messages)) return *network;
  if (auto blocked = coreLaunchBlockedMessage(failure, messages)) return *blocked;
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const CoreMethodException& e) {
    return e.message();
  } catch (...) {
  }
  return compactError(failure);
}

}  // namespace velora::app
