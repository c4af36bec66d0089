// Kinds of sniffer: the protocols whose first bytes reveal a host name.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::constant::sniffer {

enum class Type : int64_t { kTLS, kHTTP, kQUIC };

// "TLS", "HTTP", "QUIC"; "Unknown" for any other value.
std::string_view String(Type t);

}  // namespace orvane::constant::sniffer
