// A QUIC connection and its streams run on the connection's executor; callers may sit on other
// workers. RunOn awaits a step of several operations there, in one hop rather than one each.
#pragma once

#include "common/runtime/run_on.h"

namespace orvane::transport::hysteria2 {

using runtime::RunOn;

}  // namespace orvane::transport::hysteria2
