// The outbound kinds of this build: the built-in ones, one registration line per protocol
// package (adapter/outbound/<protocol>/), and the words of the configuration format whose
// outbounds are not built yet.
#pragma once

#include "adapter/outbound/registry.h"

namespace orvane::adapter::outbound {

Registry BuiltProtocols();

}  // namespace orvane::adapter::outbound
