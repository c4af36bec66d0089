// The kinds of inbound: the words themselves. Only the code that names a word includes this;
// everything else holds the kind through its declaration in constant/kinds.h.
#pragma once

#include <cstdint>

#include "constant/kinds.h"

namespace orvane::constant {

// Kind of inbound that accepted a connection.
enum class Type : int64_t {
  kHTTP,
  kHTTPS,
  kSocks4,
  kSocks5,
  kShadowsocks,
  kSnell,
  kVmess,
  kVless,
  kRedir,
  kTProxy,
  kTrojan,
  kTunnel,
  kTun,
  kTuic,
  kHysteria2,
  kAnyTLS,
  kMieru,
  kSudoku,
  kTrustTunnel,
  kShadowQuic,
  // Connections the engine opens for itself (health checks, downloads, DNS through proxies).
  kInner,
};

}  // namespace orvane::constant
