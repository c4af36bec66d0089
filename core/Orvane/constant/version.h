// The engine's own name, shown for connections the engine opens for itself.
#pragma once

#include <string_view>

namespace orvane::constant {

inline constexpr std::string_view kName = "orvane";

}  // namespace orvane::constant
