// KIP: the small control protocol inside the Sudoku record layer. A message is "kip", a type byte,
// a 16-bit payload length and the payload. The client hello and server hello carry an X25519 key
// exchange; after them the session messages open a TCP target, a multiplex session or a UDP-over-
// TCP session.
//
// Key schedule. The configured key gives the AEAD seed (a shared text stays itself; an Ed25519
// private key gives its public key in hex, so a server holding the public key and a client holding
// the private key agree), and the user hash (SHA-256 of the key's bytes, first 8). The hellos
// travel under the pre-shared pair: HKDF-Expand over SHA-256(seed) with kPskLabelC2S/S2C. The
// session pair that follows is HKDF(salt SHA-256(seed), ikm shared secret || nonce) with
// kSessionLabelC2S/S2C. The client sends with c2s and reads with s2c, the server the other way.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace orvane::transport::sudoku {

using net::Task;

// The four key-schedule labels. Both ends must use the same values: a peer of another make can
// only talk to this one if it chose these very labels.
inline constexpr std::string_view kPskLabelC2S = "sudoku-psk-c2s";          // 14 characters
inline constexpr std::string_view kPskLabelS2C = "sudoku-psk-s2c";          // 14 characters
inline constexpr std::string_view kSessionLabelC2S = "sudoku-session-c2s";  // 18 characters
inline constexpr std::string_view kSessionLabelS2C = "sudoku-session-s2c";  // 18 characters
static_assert(kPskLabelC2S.size() == 14 && kPskLabelS2C.size() == 14);
static_assert(kSessionLabelC2S.size() == 18 && kSessionLabelS2C.size() == 18);

inline constexpr uint8_t kKIPTypeClientHello = 1;
inline constexpr uint8_t kKIPTypeServerHello = 2;
inline constexpr uint8_t kKIPTypeOpenTCP = 16;
inline constexpr uint8_t kKIPTypeStartMux = 17;
inline constexpr uint8_t kKIPTypeStartUoT = 18;
inline constexpr uint8_t kKIPTypeKeepAlive = 20;

inline constexpr uint32_t kKIPFeatureMask = 0x17;
inline constexpr size_t kKIPMaxPayload = 65535;
// The largest skew between a hello's time and ours, in seconds.
inline constexpr int64_t kKIPMaxSkewSeconds = 60;

// "kip protocol error": wrapped by every framing and hello-parsing error.
const Error& ErrKIPProtocol();

struct KIPMessage {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

Task<Status> WriteKIPMessage(net::Conn* w, uint8_t type, std::span<const uint8_t> payload);
Task<Result<KIPMessage>> ReadKIPMessage(net::Conn* r);

using Bytes32 = std::array<uint8_t, 32>;

struct KIPClientHello {
  int64_t timestamp = 0;  // Unix seconds
  std::array<uint8_t, 8> user_hash{};
  std::array<uint8_t, 16> nonce{};
  Bytes32 client_pub{};
  uint32_t features = 0;
  uint32_t table_hint = 0;
  bool has_table_hint = false;
  std::vector<uint8_t> EncodePayload() const;
};

struct KIPServerHello {
  std::array<uint8_t, 16> nonce{};
  Bytes32 server_pub{};
  uint32_t selected_feats = 0;
  std::vector<uint8_t> EncodePayload() const;
};

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b);

// The table the server's downlink uses for a hello that names a hint.
Result<obfs::TablePtr> ResolveClientHelloTable(const obfs::TablePtr& probed,
                                               const std::vector<obfs::TablePtr>& candidates,
                                               const KIPClientHello* hello);

std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);
std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key);
std::string UserHashText(const std::array<uint8_t, 8>& h);

struct DirectionalBases {
  Bytes32 c2s{};
  Bytes32 s2c{};
};
DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed, const Bytes32& shared,
                                                       const std::array<uint8_t, 16>& nonce);

struct X25519KeyPair {
  Bytes32 priv{};
  Bytes32 pub{};
};
Result<X25519KeyPair> GenerateX25519();
Result<Bytes32> X25519SharedSecret(const Bytes32* priv, std::span<const uint8_t> peer_pub);
Status RandomBytes(std::span<uint8_t> b);

// Unix seconds on the clock (its wall time).
int64_t UnixSeconds(const clock::Clock& c);

}  // namespace orvane::transport::sudoku
