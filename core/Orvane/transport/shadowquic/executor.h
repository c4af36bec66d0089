// A QUIC connection and its streams are used on the connection's executor only; callers may sit
// on other workers. RunOn awaits a step there.
#pragma once

#include "common/runtime/run_on.h"

namespace orvane::transport::shadowquic {

using runtime::RunOn;

}  // namespace orvane::transport::shadowquic
