/*
 * Maps a sniffer kind to literal text, so the returned view never dangles.
 */
#include "constant/sniffer/sniffer.h"
#include "constant/inbound_type.h"

namespace orvane::constant::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::kTLS:
      return "TLS";
    case Type::kHTTP:
      return "HTTP";
    case Type::kQUIC:
      return "QUIC";
  }
  // Reached when an integer such as 3 was cast to Type.
  return "Unknown";
}

}  // namespace orvane::constant::sniffer
