// The client side of the VMess wire: the user's keys, the request header (the AEAD form, and the
// older form keyed by a time-based MD5 auth of an alter id), the chunked body of every security,
// the response header, and the UDP encodings carried by a VMess stream.
//
// A request starts with the header (auth id, sealed length, nonce, sealed instruction; or the MD5
// auth and the AES-CFB instruction), then the body. The instruction names a fresh body key and
// IV, a response check byte V, the options and the security. Body chunks are
// `length ‖ sealed data ‖ padding`; the length is masked with a SHAKE128 stream seeded with the
// direction's IV (or sealed itself with the authenticated-length option), and with global padding
// each chunk carries 0..63 random bytes behind its data. An empty chunk ends the stream. The
// response opens with its own header whose first byte must equal V; a stream whose response does
// not is finished: every read fails with "unexpected response version".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::vmess {

using net::Task;
using Id = std::array<uint8_t, 16>;

// Security values as they go on the wire.
enum class Security : uint8_t {
  kAes128Cfb = 0x01,
  kAes128Gcm = 0x03,
  kChaCha20Poly1305 = 0x04,
  kNone = 0x05,
  kZero = 0x06,  // sent as kNone with chunking and masking cleared: a raw stream
};
// Options bits of the instruction.
inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;
inline constexpr uint8_t kOptAuthenticatedLength = 0x10;
// Commands.
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

// "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"; else "vmess:
// unsupported security type <name>". auto is AES-128-GCM where the CPU has AES instructions,
// ChaCha20-Poly1305 elsewhere.
Result<Security> ParseSecurity(std::string_view name);

// MD5(uuid ‖ fixed text): the key of the instruction.
Id CmdKey(const Id& uuid);
// The alter ids derived from the primary id, in order.
std::vector<Id> AlterIds(const Id& primary, size_t count);
// The nested HMAC-SHA256 key derivation; the first elements of path are the outermost keys.
std::array<uint8_t, 32> Kdf(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path);
std::array<uint8_t, 16> Kdf16(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> path);
// FNV-1a, 32 bits.
uint32_t Fnv1a(std::span<const uint8_t> b);
// The 16-byte auth id: AES-128 of (time ‖ rand ‖ CRC32 of both) under a key from cmd_key.
Id AuthId(const Id& cmd_key, uint64_t unix_seconds, std::span<const uint8_t, 4> rand);

// An endless SHAKE128 output stream, read two bytes at a time.
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  uint16_t Next16();

 private:
  void Permute();
  uint64_t s_[25] = {};
  uint8_t out_[168];
  size_t used_ = 168;
};

// Fills its argument with random bytes (the CSPRNG unless a test supplies its own).
using RandFn = std::function<void(std::span<uint8_t>)>;
void CryptoRand(std::span<uint8_t> b);

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  // The wall time the header is stamped with (required; the engine passes its corrected clock).
  std::function<clock::WallTime()> now;
  RandFn rand;
};

// The most legacy alter ids a client may be given: servers count them in 16 bits.
inline constexpr size_t kMaxAlterIds = 65535;

class Client {
 public:
  // uuid: a UUID text, or any other text (mapped to its name-based UUID). alter_id 0 uses the
  // AEAD header, more uses the MD5 header with an alter id drawn at random.
  static Result<std::shared_ptr<Client>> New(std::string_view uuid, std::string_view security,
                                             size_t alter_id, ClientOptions opts);

  // A stream to dst over c: the request goes out now (early: with the first write).
  Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr c, const netip::SocksAddr& dst,
                                        bool early = false);
  // The same for UDP to dst only: every write is one datagram, every read returns one.
  Task<Result<net::ConnPtr>> StreamPacketConn(net::ConnPtr c, const netip::SocksAddr& dst,
                                              bool early = false);
  // XUDP: datagrams to any destination, each tagged with its address, over one Mux stream;
  // global_id names the local source so the server can keep its outbound port.
  Task<Result<net::PacketConnPtr>> StreamXudpConn(net::ConnPtr c, std::array<uint8_t, 8> global_id,
                                                  const netip::SocksAddr& first,
                                                  bool early = false);

  // The connection layer itself, for tests: the request bytes are fixed here.
  net::ConnPtr NewConn(net::ConnPtr c, uint8_t command, const netip::SocksAddr& dst);

  Security security() const { return security_; }

 private:
  Client() = default;
  Task<Result<net::ConnPtr>> Start(net::ConnPtr conn, bool early);

  Id id_{};
  Id cmd_key_{};
  std::vector<Id> alter_ids_;
  Security security_ = Security::kAes128Gcm;
  ClientOptions opts_;
};

// packet-addr: datagrams to any IP destination over a VMess UDP stream opened to the marker
// destination; each datagram is `type (1 IPv4, 2 IPv6) ‖ address ‖ port ‖ payload`. Names are
// refused both ways.
net::PacketConnPtr NewPacketAddrConn(net::ConnPtr vmess_udp);

// XUDP over a Mux stream of any protocol that carries one (VMess, VLESS): datagrams to any
// destination, each tagged with its address; first is reported for datagrams without one.
net::PacketConnPtr NewXudpConn(net::ConnPtr mux_stream, std::array<uint8_t, 8> global_id,
                               net::NetAddrPtr first);

}  // namespace orvane::transport::vmess
