// The pieces of TLSMirror: the record crypto, the record reader, the mirror that relays one TLS
// session record by record, and the hidden connection that rides on it. Exposed for the tests and
// the fuzz target; users take tlsmirror.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/deadline/deadline.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace orvane::transport::tlsmirror {

using Bytes = std::vector<uint8_t>;
using Random = std::array<uint8_t, 32>;
using PrimaryKey = std::array<uint8_t, 32>;

// ---- record crypto ----

// The direction markers mixed into the derivations.
inline constexpr std::string_view kC2SMarker = "c->s";
inline constexpr std::string_view kS2CMarker = "s->c";

struct DerivedKey {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> nonce_mask;
};
// HKDF-Expand (SHA-256) over primary key || client random || server random as the pseudorandom
// key: the record key and nonce mask for the info suffix. A key of another size fails with
// "tlsmirror: invalid primary key size".
Result<DerivedKey> DeriveEncryptionKey(std::span<const uint8_t> primary_key, std::string_view suffix,
                                       const Random& client_random, const Random& server_random);

struct WatermarkKey {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 24> nonce;
};
Result<WatermarkKey> DeriveSequenceWatermarkingKey(std::span<const uint8_t> primary_key,
                                                   std::string_view marker,
                                                   const Random& client_random,
                                                   const Random& server_random);

// 8 bytes counted as a little-endian number from 0 (the record nonces).
class NonceGenerator {
 public:
  std::array<uint8_t, 8> Next();
  // Takes back the nonce Next gave last.
  void Back();

 private:
  std::array<uint8_t, 8> next_ = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

// 8 bytes counted as a big-endian number from 1 (the explicit nonces of TLS 1.2 AEAD suites).
class ExplicitNonceGenerator {
 public:
  std::array<uint8_t, 8> Next();

 private:
  std::array<uint8_t, 8> next_ = {};
};

// AES-128-GCM whose 12-byte nonce is the mask with bytes 4..11 XORed with an 8-byte nonce.
class XorNonceAead {
 public:
  // "tlsmirror: invalid nonce mask size" unless the mask has 12 bytes; AES's error for a bad key.
  static Result<std::unique_ptr<XorNonceAead>> New(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> mask);
  // Appends ciphertext and tag of plaintext to out.
  Status Seal(Bytes& out, const std::array<uint8_t, 8>& nonce, std::span<const uint8_t> plaintext);
  // The plaintext of ciphertext-with-tag, or the AEAD's error.
  Result<Bytes> Open(const std::array<uint8_t, 8>& nonce, std::span<const uint8_t> ciphertext);

 private:
  std::array<uint8_t, 12> Nonce(const std::array<uint8_t, 8>& n) const;
  std::array<uint8_t, 12> mask_{};
  crypto::aead::AeadPtr aead_;
};

class Encryptor {
 public:
  explicit Encryptor(std::unique_ptr<XorNonceAead> a) : aead_(std::move(a)) {}
  Status Seal(Bytes& out, std::span<const uint8_t> plaintext) {
    return aead_->Seal(out, nonce_.Next(), plaintext);
  }
  // Gives back the nonce of the last sealed record, which never left: the next record takes it,
  // so the peer's nonces stay without a gap.
  void Unseal() { nonce_.Back(); }

 private:
  NonceGenerator nonce_;
  std::unique_ptr<XorNonceAead> aead_;
};

// A record that does not open uses up no nonce: the next attempt tries the same one again.
class Decryptor {
 public:
  explicit Decryptor(std::unique_ptr<XorNonceAead> a) : aead_(std::move(a)) {}
  Result<Bytes> Open(std::span<const uint8_t> ciphertext);

 private:
  NonceGenerator nonce_;
  std::optional<std::array<uint8_t, 8>> next_;
  std::unique_ptr<XorNonceAead> aead_;
};

// The length trailer: the chunk followed by its length (32-bit big-endian).
Bytes PackPadding(std::span<const uint8_t> chunk);
// The chunk of a padded plaintext (bytes between chunk and trailer are ignored); nothing when the
// trailer is missing or names more than the plaintext holds.
std::optional<std::span<const uint8_t>> UnpackPadding(std::span<const uint8_t> plaintext);

// XChaCha20 key stream used without authentication, 16 bytes per qualifying record.
class SequenceWatermark {
 public:
  static Result<std::unique_ptr<SequenceWatermark>> New(const WatermarkKey& k);
  // XORs the last 16 bytes of the fragment of an alert or application-data record of at least 16
  // bytes; other records are left alone and consume no key stream.
  Status Apply(uint8_t type, Bytes& fragment);

 private:
  crypto::cipher::StreamPtr stream_;
};

// ---- records ----

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
// The largest hidden record fragment.
inline constexpr size_t kMaxHiddenFragment = 16384;
// The largest mirrored record fragment: encrypted records of real sessions carry their expansion
// beyond 2^14 (RFC 8446 allows 2^14 + 256, TLS 1.2 2^14 + 2048).
inline constexpr size_t kMaxRecordFragment = 16384 + 2048;

struct Record {
  uint8_t type = 0;
  std::array<uint8_t, 2> version{};
  Bytes fragment;
  bool inserted = false;  // a hidden record of ours
};

// The header and fragment as they go on the wire.
Bytes EncodeRecord(const Record& r);

// What peeking at the start of a stream found.
enum class Peek { kNeedMore, kComplete, kBadType, kBadVersion, kTooLarge };
// Looks at the first record of a stream (which must be a handshake record); on kComplete *len is
// the whole record's length with its header.
Peek PeekFirstHandshakeRecord(std::span<const uint8_t> b, size_t* len);

// The client random of a ClientHello record, the server random and suite of a ServerHello one.
std::optional<Random> ParseClientRandom(const Record& r);
struct ServerHello {
  Random random;
  uint16_t cipher_suite = 0;
};
std::optional<ServerHello> ParseServerHello(const Record& r);

// A buffered reader over a connection that starts with bytes already read.
class BufReader {
 public:
  BufReader(net::ConnPtr c, Bytes initial = {});
  // Reads exactly b.size() bytes; on failure the count read so far and the error.
  net::Task<std::pair<size_t, Error>> ReadFull(std::span<uint8_t> b);
  // Reads what is there (buffered bytes first), at least one byte, or the error.
  net::Task<Result<size_t>> Read(std::span<uint8_t> b);

 private:
  net::ConnPtr c_;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;
};

// Reads one record, or the raw bytes read so far and the error
// ("tlsmirror: tls record is too large" for a length above kMaxRecordFragment, with the header).
struct ReadResult {
  std::optional<Record> record;
  Bytes raw;
  Error err;
};
net::Task<ReadResult> ReadRecord(BufReader& r);
const Error& ErrRecordTooLarge();

// ---- the mirror ----

class Mirror : public std::enable_shared_from_this<Mirror> {
 public:
  // A hook offered a record: true means consumed (arriving records) or dropped (leaving ones).
  using Hook = std::function<net::Task<Result<bool>>(Record&)>;

  static std::shared_ptr<Mirror> New(const context::Context& parent, net::ConnPtr client,
                                     net::ConnPtr server, const std::vector<uint16_t>& suites);
  ~Mirror();

  // Set before Start.
  Hook on_c2s, on_s2c, on_c2s_tx, on_s2c_tx;
  std::function<void()> on_close;

  void Start();
  // Ends the mirror: every task stops and both connections are closed.
  void Close() { cancel_(); }
  // Takes no more records for that direction: its writer writes what is queued already, then
  // ends the mirror.
  void EndAfterQueued(bool c2s);

  // "tlsmirror: handshake random is not ready" until both hellos were seen.
  Result<std::pair<Random, Random>> HandshakeRandom() const;
  // 8 when the session's suite carries an explicit nonce, else 0; waits for the ServerHello.
  net::Task<size_t> ExplicitNonceOverhead();
  // Queues a record behind those already queued in that direction; the mirror's error when it
  // ends first.
  net::Task<Status> InsertC2S(Record r);
  net::Task<Status> InsertS2C(Record r);
  // Queues r at once when there is room (r is left as it was otherwise); the mirror's error when
  // it has ended.
  Result<bool> TryInsert(bool c2s, Record& r);
  // Waits until that direction has room or the mirror has ended; queues nothing, so it may lose
  // a race (against a deadline) without a record going missing.
  net::Task<void> WaitInsertRoom(bool c2s);

  const context::Context& Ctx() const { return ctx_; }
  const net::deadline::SignalPtr& Done() const { return done_; }
  const net::deadline::SignalPtr& C2SReady() const { return c2s_ready_; }
  const net::deadline::SignalPtr& S2CReady() const { return s2c_ready_; }
  const net::ConnPtr& ClientConn() const { return client_; }
  const net::ConnPtr& ServerConn() const { return server_; }

 private:
  struct WriteTask {
    std::optional<Record> rec;
    Bytes raw;
    std::shared_ptr<BufReader> fallback;
  };
  using Queue = async::Channel<WriteTask>;
  struct Captured {
    Record rec;
    Bytes unforwarded;
    std::shared_ptr<BufReader> reader;
  };

  Mirror(const context::Context& parent, net::ConnPtr client, net::ConnPtr server,
         const std::vector<uint16_t>& suites);
  net::Task<std::optional<Captured>> CaptureFirst(net::ConnPtr src, net::ConnPtr dst);
  // Each task holds the mirror through self.
  static net::Task<void> C2SWorker(std::shared_ptr<Mirror> self);
  static net::Task<void> S2CWorker(std::shared_ptr<Mirror> self);
  net::Task<void> C2S();
  net::Task<void> S2C();
  net::Task<void> WriteRecords(net::ConnPtr w, bool c2s);
  net::Task<void> Loop(std::shared_ptr<BufReader> r, bool c2s);
  static net::Task<void> RecordWriter(std::shared_ptr<Mirror> self, net::ConnPtr w, bool c2s);
  static net::Task<void> Closer(std::shared_ptr<Mirror> self);
  net::Task<void> CopyFlush(net::ConnPtr w, std::shared_ptr<BufReader> r);
  net::Task<void> FallbackDirectCopy(net::ConnPtr w, std::shared_ptr<BufReader> r, Bytes raw);
  net::Task<void> FallbackQueuedCopy(bool c2s, std::shared_ptr<BufReader> r,
                                     std::optional<Record> rec, Bytes raw);
  void FillExplicitNonce(Record& r, bool c2s);
  void GiveReady(bool c2s);

  context::Context ctx_;
  context::CancelFunc cancel_;
  context::Context::Registration on_done_;
  net::ConnPtr client_, server_;
  std::set<uint16_t> suites_;
  std::shared_ptr<Queue> c2s_q_ = std::make_shared<Queue>(100);
  std::shared_ptr<Queue> s2c_q_ = std::make_shared<Queue>(100);
  net::deadline::SignalPtr c2s_ready_ = std::make_shared<net::deadline::Signal>();
  net::deadline::SignalPtr s2c_ready_ = std::make_shared<net::deadline::Signal>();
  net::deadline::SignalPtr explicit_ready_ = std::make_shared<net::deadline::Signal>();
  net::deadline::SignalPtr done_ = std::make_shared<net::deadline::Signal>();
  mutable std::mutex random_mu_;
  Random client_random_{}, server_random_{};
  bool client_random_ready_ = false, server_random_ready_ = false;
  std::atomic<bool> tls12_explicit_{false};
  ExplicitNonceGenerator c2s_explicit_, s2c_explicit_;
};
using MirrorPtr = std::shared_ptr<Mirror>;

// ---- the hidden connection ----

class HiddenConn final : public net::Conn, public std::enable_shared_from_this<HiddenConn> {
 public:
  // Draws the first-write delay (its error is returned).
  static Result<std::shared_ptr<HiddenConn>> New(const context::Context& parent, MirrorPtr mirror,
                                                 const PrimaryKey& key, bool is_server,
                                                 const Config& cfg);
  ~HiddenConn() override;

  // The mirror's hooks: a record arriving from the peer (consumed when it was a hidden record),
  // and a record about to leave towards the peer (dropped when true).
  net::Task<Result<bool>> HandleInboundRecord(Record& r);
  net::Task<Result<bool>> HandleOutboundRecordTx(Record& r);

  // The longest a closed connection waits for the carrier to take the records it queued before
  // it ends the mirror anyway.
  static constexpr clock::Duration kCloseFlushLimit = std::chrono::seconds(30);

  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override;
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

  const context::Context& Ctx() const { return ctx_; }
  const MirrorPtr& Mirror() const { return mirror_; }
  // The server's enrolment registration: its remover runs once, when the connection closes or its
  // mirror ends, whichever comes first (at once when that has already happened).
  void SetEnrollmentRemove(std::function<void()> remove);
  void RemoveEnrollment();
  // "tlsmirror: hidden record with an invalid length trailer": the error the connection ended with
  // when a hidden record opened but its padding trailer was wrong.
  static const Error& ErrInvalidPadding();

 private:
  HiddenConn() = default;
  Status EnsureCryptoLocked(std::array<uint8_t, 2> version);
  // The error of a wait that ended without its event: the connection's, the mirror's.
  Error EndError() const;
  net::Task<Status> Insert(Record r, const net::deadline::SignalPtr& deadline);
  // After Close: the mirror ends once the records this connection queued have been written, or
  // at kCloseFlushLimit when the carrier takes them no longer. The task holds the connection, whose
  // transmit hook still marks the records on their way out.
  static net::Task<void> EndAfterFlush(std::shared_ptr<HiddenConn> self);

  context::Context ctx_;
  context::CancelFunc cancel_;
  context::Context::Registration on_done_, on_mirror_done_;
  MirrorPtr mirror_;
  net::Executor ex_;
  clock::ClockPtr clock_;
  PrimaryKey key_{};
  bool is_server_ = false;
  Config cfg_;
  std::mutex mu_;
  async::Mutex read_mu_, write_mu_;
  std::unique_ptr<Encryptor> enc_;
  std::unique_ptr<Decryptor> dec_;
  std::array<uint8_t, 2> version_{};
  bool first_write_ = true;
  clock::Duration first_write_delay_{};
  std::unique_ptr<SequenceWatermark> wm_tx_, wm_rx_;
  std::shared_ptr<async::Channel<Bytes>> read_ch_ = std::make_shared<async::Channel<Bytes>>(32);
  Bytes read_buf_;
  size_t read_pos_ = 0;
  std::shared_ptr<net::deadline::PipeDeadline> read_deadline_, write_deadline_;
  std::atomic<bool> read_deadline_set_{false}, write_deadline_set_{false};
  net::deadline::SignalPtr done_ = std::make_shared<net::deadline::Signal>();
  // A record of ours has been queued; Close has run.
  std::atomic<bool> queued_{false}, closed_{false};
  std::mutex fail_mu_;
  Error fail_;
  std::mutex enrollment_mu_;
  std::function<void()> enrollment_remove_;
  bool enrollment_removed_ = false;
};
using HiddenConnPtr = std::shared_ptr<HiddenConn>;

}  // namespace orvane::transport::tlsmirror
