// restls: a proxy stream behind a genuine TLS 1.3 handshake with a real site. The restls server
// relays the handshake to the site; the client proves itself in its hello's session id, the server
// in a mark on the first protected record of the site's flight. After the handshake both ends
// stop talking TLS and exchange restls records: a TLS application-data header, an authentication
// header (8-byte MAC, masked length, masked command) and the data with padding. A script shapes
// the lengths of the first records and asks the peer for answers. Every MAC is a keyed BLAKE3 under
// a secret derived from the password.
//
// What both ends share lives here: the secret and MACs, the script, the record codec and the data
// connection. client.h and server.h hold the two handshakes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::restls {

using Bytes = std::vector<uint8_t>;
template <class T>
using Task = net::Task<T>;
using Secret = std::array<uint8_t, 32>;
using RandomFn = std::function<uint64_t()>;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kAuthHeaderLen = 12;
// The largest record payload either end sends (TLS's plaintext limit) and accepts (the limit of a
// protected TLS 1.3 record, which the site's records may reach).
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kMaxReadPayload = 16384 + 256;
// Data and padding of one record.
inline constexpr size_t kMaxBody = kMaxPayload - kAuthHeaderLen;

// The script used when none is configured.
inline constexpr std::string_view kDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";

// BLAKE3 derive_key of the password under the context "restls-traffic-key".
Secret DeriveSecret(std::string_view password);

// Keyed BLAKE3 of the parts, in order.
std::array<uint8_t, 32> Mac(const Secret& secret, std::initializer_list<std::span<const uint8_t>> parts);

// The client's proof, the first 16 bytes of its 32-byte session id: the MAC over every key share
// of the hello (2-byte group followed by the key exchange bytes, no lengths) and then every
// offered PSK identity.
struct KeyShare {
  uint16_t group = 0;
  Bytes key_exchange;
};
std::array<uint8_t, 16> HelloAuth(const Secret& secret, const std::vector<KeyShare>& shares,
                                  const std::vector<Bytes>& psk_identities);

// The proof of a hello from its key_share and pre_shared_key extension bodies (either may be
// absent); an error when one does not parse.
Result<std::array<uint8_t, 16>> HelloAuthOf(const Secret& secret, const Bytes* key_share_body,
                                            const Bytes* psk_body);

// The server's mark: the first 16 bytes of the MAC of the server hello random, XORed onto the
// start of the first protected record of the site's flight.
std::array<uint8_t, 16> ServerMark(const Secret& secret, std::span<const uint8_t> server_random);

// ---- TLS 1.2 ----
//
// A TLS 1.2 client commits to its key exchange before it knows the server's curve: its session id
// holds one slot per curve, each the start of the MAC of the public point (the ECPoint bytes
// without their length) it will send for that curve. Without a session ticket in the hello:
// X25519 [0, 11), P-256 [11, 22), P-384 [22, 32); with one: [0, 8), [8, 16), [16, 24) and the
// ticket's MAC in [24, 32).

inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupP256 = 0x0017;
inline constexpr uint16_t kGroupP384 = 0x0018;

struct Slot {
  size_t offset = 0;
  size_t len = 0;
};
// The slot of a curve; none for a curve without one.
std::optional<Slot> Tls12Slot(uint16_t group, bool with_ticket);

struct Tls12Point {
  uint16_t group = 0;
  Bytes point;
};
// The 32-byte session id over the points (every slot's curve must be given; a curve without a
// slot is an error) and the ticket (empty: none).
Result<Bytes> Tls12SessionId(const Secret& secret, const std::vector<Tls12Point>& points,
                             std::span<const uint8_t> ticket);
// Whether the point a client sent in its key exchange for group matches its hello's session id.
bool Tls12CheckPoint(const Secret& secret, std::span<const uint8_t> session_id, uint16_t group,
                     std::span<const uint8_t> point, bool with_ticket);

// Suites the TLS 1.2 form runs on: ECDHE with AES-GCM (an 8-byte explicit nonce before each
// record's payload) or ChaCha20-Poly1305 (none).
bool Tls12Suite(uint16_t suite);
bool Tls12ExplicitNonce(uint16_t suite);
// Where the server's mark lies in its Finished record's payload: after the explicit nonce when
// the suite has one and the site left it zero, else at the start.
size_t Tls12MarkOffset(uint16_t suite, std::span<const uint8_t> payload);

// ---- script ----

// One line of a script: a body length in [base, base + spread] (drawn for every connection; a
// line chosen once has spread 0 after the parse) and the answers asked of the peer.
struct ScriptLine {
  uint32_t base = 0;
  uint32_t spread = 0;
  uint8_t responses = 0;
  bool operator==(const ScriptLine&) const = default;
};
using Script = std::vector<ScriptLine>;

// Reads "A", "A~B" (drawn per connection), "A?B" (drawn here, once, with random) and a suffix
// "<n", lines separated by ","; blanks around items are ignored; an empty text is the default
// script. Errors: "restls: invalid script line: %s" (a malformed line, a length over the body
// limit, n over 255).
Result<Script> ParseScript(std::string_view text, const RandomFn& random);

// The body lengths and answer counts of one connection's first records.
struct Shaping {
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> responses;
};
Shaping DrawShaping(const Script& s, const RandomFn& random);

// ---- records ----

enum class Direction { kClientToServer, kServerToClient };

// What the MACs of one connection are made of.
struct RecordKeys {
  Secret secret{};
  std::array<uint8_t, 32> server_random{};
};

// Commands: Noop, or Response(n) (the peer sends n records back).
inline constexpr uint16_t kCommandNoop = 0;
inline uint16_t CommandResponse(uint8_t n) { return static_cast<uint16_t>(0x0100 | n); }

// The whole record (header included) of one direction's record number counter. prefix is covered
// by the MAC before the rest (the client's Finished record in its first record); body = data then
// padding, at most kMaxBody. With an explicit nonce (TLS 1.2 AES-GCM) its 8 bytes come first in
// the payload, outside the MAC, as a TLS record would carry them.
Bytes SealRecord(const RecordKeys& k, Direction d, uint64_t counter, std::span<const uint8_t> prefix,
                 uint16_t command, std::span<const uint8_t> data, std::span<const uint8_t> padding,
                 std::optional<uint64_t> explicit_nonce = std::nullopt);
// The same record appended to out.
void AppendRecord(Bytes& out, const RecordKeys& k, Direction d, uint64_t counter, std::span<const uint8_t> prefix,
                  uint16_t command, std::span<const uint8_t> data, std::span<const uint8_t> padding,
                  std::optional<uint64_t> explicit_nonce = std::nullopt);
inline constexpr size_t kExplicitNonceLen = 8;

struct OpenedRecord {
  uint16_t command = 0;
  std::span<const uint8_t> data;  // inside the payload given to OpenRecord
};
// Checks and unmasks a record's payload (the bytes after the 5-byte header). Error
// "restls: record authentication failed" for a MAC that does not match, a short payload or a
// data length beyond the payload.
Result<OpenedRecord> OpenRecord(const RecordKeys& k, Direction d, uint64_t counter,
                                std::span<const uint8_t> prefix, std::span<const uint8_t> payload);

const Error& ErrAuthFailed();
// "restls: not a TLS record", and "unexpected EOF" (a stream that ended inside a record).
const Error& ErrNotRecord();
const Error& ErrUnexpectedEOF();

// Whole TLS records from a connection, read ahead in blocks; what was read and not yet returned
// stays available to whoever goes on with the connection.
class RecordReader {
 public:
  explicit RecordReader(net::ConnPtr c, Bytes initial = {}) : c_(std::move(c)), in_(std::move(initial)) {}
  struct Record {
    uint8_t type = 0;
    Bytes raw;  // header and payload
    std::span<const uint8_t> payload() const { return std::span<const uint8_t>(raw).subspan(kHeaderLen); }
  };
  // The next record; "restls: not a TLS record" for a bad header or a payload over
  // kMaxReadPayload; an end of stream inside a record is "unexpected EOF".
  Task<Result<Record>> Next();
  // The bytes read and not returned; the reader is empty afterwards.
  Bytes TakeBuffered();

 private:
  Task<Status> Fill(size_t n);
  net::ConnPtr c_;
  Bytes in_;
  size_t off_ = 0;
};

// The data connection of either end after the handshake.
struct DataConnParams {
  Direction out = Direction::kClientToServer;  // the direction this end writes
  RecordKeys keys;
  Shaping shaping;
  size_t min_body = 0;       // after the script, bodies are padded to at least this
  Bytes first_write_prefix;  // client: its Finished record, covered by its first record's MAC
  Bytes first_read_prefix;   // server: the same, for the first record it reads
  // TLS 1.2 AES-GCM: every record carries an 8-byte explicit nonce before its authentication
  // header; this end writes the TLS sequence number the record would have (its Finished was 0).
  bool explicit_nonce = false;
  RandomFn random;           // padding bytes and nothing else; null: the system's generator
};

class DataConn final : public net::ForwardingConn,
                       public net::wrap::WriteCloser,
                       public std::enable_shared_from_this<DataConn> {
 public:
  // buffered: bytes already read from raw that come before anything read from it now.
  static std::shared_ptr<DataConn> New(net::ConnPtr raw, Bytes buffered, DataConnParams p);

  // Sends one record without data (the script's next line, padded): the client's first record,
  // sent as the handshake ends, so that the server knows it at once.
  Task<Status> SendEmpty() { return WriteRecords({}); }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;
  net::ConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Records written and read so far.
  uint64_t WrittenRecords() const { return write_counter_; }
  uint64_t ReadRecords() const { return read_counter_; }

 private:
  DataConn(net::ConnPtr raw, Bytes buffered, DataConnParams p);
  // Writes data (possibly empty: one record of padding) as records, under the write lock.
  Task<Status> WriteRecords(std::span<const uint8_t> data);
  Task<Status> WriteRecordsLocked(std::span<const uint8_t> data);
  void Pad(Bytes& out, size_t n);

  DataConnParams p_;
  RecordReader reader_;
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  uint64_t write_counter_ = 0;
  uint64_t read_counter_ = 0;
  size_t line_ = 0;  // the next script line this end writes
  Bytes app_;
  size_t app_off_ = 0;
  Error read_err_;
};

}  // namespace orvane::transport::restls
