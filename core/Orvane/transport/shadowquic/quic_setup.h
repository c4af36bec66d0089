// What ShadowQUIC needs of QUIC at the level of whole connections: the configured version list,
// the congestion controller chosen by name, the fixed-rate Brutal sender, and the server's side
// of the Brutal bandwidth negotiation. The client dials with transport/quic/dial's DialQuic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "transport/quic/api/quic.h"

namespace orvane::transport::shadowquic {

inline constexpr uint32_t kQUICVersion1 = 0x00000001;
inline constexpr uint32_t kQUICVersion2 = 0x6b3343cf;

std::vector<uint32_t> DefaultQUICVersions();
// Trimmed, lower-cased, "_" read as "-": "1", "v1", "rfc9000", "rfc-9000" and the same for 2 /
// 9369; anything else: "unsupported QUIC version %q (supported: v1, v2)" with the word as given.
Result<uint32_t> ParseQUICVersion(std::string_view word);
// In order of first appearance, repeats dropped; the first bad word fails the whole list.
Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& words);

// The controller name selects (the engine's selector, with cwnd packets for the BBR senders, 0:
// 32); an unknown name leaves the current one. Call on the connection's executor.
void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbr_profile);
// A Brutal sender at rate bytes per second; rate 0 does nothing.
void SetBrutalCongestionController(quic::Connection& conn, uint64_t rate);

// The server's decision for a client that announced rate c: whether it fell back to BBR, or the
// error "shadowquic: brutal negotiation failed" (nothing installed).
struct BrutalServerSettings {
  uint64_t send_bps = 0;     // cap of the Brutal rate; 0: none
  uint64_t receive_bps = 0;  // this side's download rate, returned to the client
  bool ignore_client_bandwidth = false;
  int cwnd = 0;
  std::string bbr_profile;
};
Result<bool> ConfigureBrutalCongestion(quic::Connection& conn, const BrutalServerSettings& s, uint64_t c);

}  // namespace orvane::transport::shadowquic
