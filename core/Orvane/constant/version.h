// The engine's own name, shown for connections the engine opens for itself.
#pragma once

#include <string_view>

namespace orvane::constant {

inline constexpr std::string_view kName = "orvane";
// The engine's version text, where a protocol reports it to a peer.
inline constexpr std::string_view kVersion = "1.10.0";

}  // namespace orvane::constant
