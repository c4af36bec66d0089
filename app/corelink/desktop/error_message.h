// The message of a failure for the user: what a core, helper or start failure says, without the
// debug form (type name, code, details) that its what() carries for the log.
#pragma once

#include <exception>
#include <string>

namespace velora::app {

// The failure's message: the core's or the helper's own message, the message of what stopped a
// core start, else the exception's text; "" for none.
std::string errorMessage(const std::exception_ptr& failure);

}  // namespace velora::app
