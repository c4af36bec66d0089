// The texts a failure is shown with: a short form for logs, and the user-facing text looked up in
// the message tables (network failures, launches blocked by policy, core-method failures).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "app/common/utils.h"

namespace velora::app {

// For an HTTP client failure its kind and ", HTTP <status>" when an answer arrived; for any other
// failure its own text.
std::string compactError(const std::exception_ptr& failure);

// networkException for a bad response (a core provider refresh answered with an error status, or
// an unacceptable status of our own clients), unknownNetworkError for every other network
// failure; none for anything else.
std::optional<std::string> networkErrorMessage(const std::exception_ptr& failure,
                                               const common::Messages& messages);

// The tip for a core launch that an application-control policy refused; none otherwise.
std::optional<std::string> coreLaunchBlockedMessage(const std::exception_ptr& failure,
                                                    const common::Messages& messages);

// The network text, else the blocked-launch text, else a core-method failure's message, else the
// failure's own text.
std::string userFacingErrorMessage(const std::exception_ptr& failure,
                                   const common::Messages& messages);

}  // namespace velora::app
