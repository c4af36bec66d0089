// kcptun: Shadowsocks connections over KCP sessions with an smux multiplexer on top and optional
// Snappy compression between the two. This file: the settings both ends share, their defaults
// and speed presets, the packet cipher's key derivation, and the multiplexer settings.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/session.h"
#include "transport/mux/session.h"

namespace orvane::transport::kcptun {

// The key used when none is configured.
inline constexpr std::string_view kDefaultKey = "we'd a lantern";

struct Config {
  std::string key;    // `key`
  std::string crypt;  // `crypt`
  std::string mode;   // `mode`
  int64_t conn = 0;         // `conn`: parallel sessions of a client (1..65535)
  int64_t auto_expire = 0;  // `autoexpire`, seconds; 0: never
  int64_t scavenge_ttl = 0; // `scavengettl`, seconds
  int64_t mtu = 0;
  int64_t rate_limit = 0;   // `ratelimit`: bytes per second a session sends; 0 or less: none
  int64_t snd_wnd = 0, rcv_wnd = 0;
  int64_t data_shard = 0, parity_shard = 0;
  int64_t dscp = 0;
  bool no_comp = false;     // `nocomp`
  bool ack_nodelay = false; // `acknodelay`
  int64_t no_delay = 0;     // `nodelay`
  int64_t interval = 0;     // ms
  int64_t resend = 0;
  int64_t no_congestion = 0;  // `nc`
  int64_t sock_buf = 0;     // `sockbuf`
  int64_t smux_ver = 0;     // `smuxver`
  int64_t smux_buf = 0;     // `smuxbuf`
  int64_t frame_size = 0;   // `framesize`
  int64_t stream_buf = 0;   // `streambuf`
  int64_t keep_alive = 0;   // `keepalive`, seconds

  // Fills zero or empty fields with their defaults, applies the speed preset, clamps the smux
  // version to 2 and warns about a scavenge time longer than the expiry.
  void FillDefaults();
  // The packet cipher; null for "null" (no cipher at all). A word outside the known ones gives
  // AES-256 and rewrites `crypt` to "aes". Call CheckCrypt first: a known word whose cipher is not
  // in this build gives null here too.
  kcp::BlockCryptPtr NewBlock();
};

// Reads the settings from their JSON keys (unknown keys are ignored). Fails on a value of the
// wrong type, and on `conn` outside 1..65535 (0 and absent mean the default).
Result<Config> ParseConfig(const boost::json::object& o);

// The 32-byte key: PBKDF2-HMAC-SHA1 over the key text.
std::vector<uint8_t> DeriveKey(std::string_view key);

// Refuses a cipher word that names a cipher this build does not have ("kcptun: crypt
// \"aes-128-gcm\" is not built": no packet layout of it is fixed that a peer would share).
Status CheckSupported(const Config& c);

// The multiplexer settings of both ends, and the multiplexer's own check of them.
struct MuxSettings {
  mux::Wire wire = mux::Wire::kSmux1;
  mux::SessionConfig session;
};
Result<MuxSettings> MuxConfig(const Config& c, clock::ClockPtr clock);

// The KCP session options for a configuration (cipher and FEC shards).
kcp::Options SessionOptions(Config& c, clock::ClockPtr clock);

// Applies the session tuning of a client (client true) or server session.
void Tune(kcp::Session& s, const Config& c, bool client);

}  // namespace orvane::transport::kcptun
