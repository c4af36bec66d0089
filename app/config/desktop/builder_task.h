// The final configuration build off the event loop: the input is moved to a worker of the
// process's thread pool, and the YAML text (or the build's failure) comes back on the event loop.
#pragma once

#include <string>

#include "app/config/builder.h"
#include "app/corelink/desktop/async.h"

namespace velora::app {

// Fails with std::runtime_error carrying the build's failure text.
Future<std::string> makeRealProfileTask(manager::MakeRealProfileState state);

}  // namespace velora::app
