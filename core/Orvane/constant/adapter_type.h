// The kinds of outbound adapter: the words themselves. Only the code that names a word includes
// this; everything else holds the kind through its declaration in constant/kinds.h.
#pragma once

#include <cstdint>

#include "constant/kinds.h"

namespace orvane::constant {

// Kind of outbound adapter.
enum class AdapterType : int64_t {
  kDirect,
  kReject,
  kRejectDrop,
  kCompatible,
  kPass,
  kPassRule,
  kRematch,
  kDns,
  kRelay,
  kSelector,
  kFallback,
  kURLTest,
  kLoadBalance,
  kShadowsocks,
  kShadowsocksR,
  kSnell,
  kSocks5,
  kHttp,
  kVmess,
  kVless,
  kTrojan,
  kHysteria,
  kHysteria2,
  kWireGuard,
  kTuic,
  kSsh,
  kMieru,
  kAnyTLS,
  kSudoku,
  kMasque,
  kTrustTunnel,
  kShadowQuic,
  kOpenVPN,
  kTailscale,
  kZeroTier,
  kGostRelay,
};

}  // namespace orvane::constant
