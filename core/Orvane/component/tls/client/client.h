// A TLS 1.3 and 1.2 client of our own over any engine connection. It sends the hello a shape
// prepared (and editors changed) byte for byte, runs the key schedule and record protection on
// libcrypto and the engine's AEADs, checks the server's certificates through the engine's one
// verifier (component/ca), and then serves as a Conn: application data, KeyUpdate both ways,
// session tickets kept for later connections, close_notify.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"
#include "component/tls/client/crypto.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/jls.h"

namespace orvane::component::tls::client {

// A TLS 1.3 ticket as the server issued it, with what resumption needs.
struct Session {
  uint16_t cipher_suite = 0;
  Bytes ticket;
  Bytes psk;  // derived from the resumption secret and the ticket nonce
  uint32_t age_add = 0;
  uint32_t lifetime = 0;
  std::time_t received = 0;  // wall time, for the ticket's lifetime
  // The clock's monotonic reading when the ticket came: the age a client reports is in
  // milliseconds, and a server may refuse early data when it is off by more than a little.
  clock::TimePoint received_at{};
  std::string alpn;
  std::vector<ca::X509Ptr> peer_certificates;  // of the full handshake that issued the ticket
  uint32_t max_early_data = 0;  // what the ticket allows in early data (QUIC: 0xffffffff when allowed)
  Bytes quic_transport_parameters;  // the server's, kept so that 0-RTT keeps within its limits
};

// Appends the pre_shared_key extension offering `s` (a TLS 1.3 ticket of `suite`) as the hello's
// last extension, marshals the hello and writes the binder into both the bytes and the extension.
// Returns the early secret, from which the early traffic keys derive.
Bytes OfferPsk(HandshakeState& hs, const Session& s, const SuiteInfo& suite, const clock::ClockPtr& clock);

// Where tickets are kept, by server name. Shared by the connections of one configuration.
class SessionCache {
 public:
  virtual ~SessionCache() = default;
  virtual void Put(const std::string& key, Session s) = 0;
  virtual std::optional<Session> Get(const std::string& key) = 0;
};
// Keeps the latest ticket of each of at most `capacity` names.
std::shared_ptr<SessionCache> NewMemorySessionCache(size_t capacity = 64);

struct Config {
  // Server name, ALPN, trust (roots, skip-verify, the extra connection check), version bounds
  // and the engine's clock, as every TLS client of the engine takes them.
  std::shared_ptr<const ca::ClientConfig> tls;
  ShapePtr shape;  // null: the own shape
  // Overrides of the own shape's offer (ignored by browser shapes unless set).
  std::vector<uint16_t> cipher_suites, groups, key_share_groups;
  // Runs on the prepared hello before it is sent (hello editors, REALITY's sealing).
  std::function<Status(HandshakeState&)> edit_hello;
  // Replaces the certificate check when set (REALITY's own check); gets the peer's chain and the
  // server's key share group.
  std::function<Status(const std::vector<ca::X509Ptr>&, uint16_t group)> verify_connection;
  std::shared_ptr<SessionCache> sessions;
  // An ECHConfigList: the hello the server decrypts carries the real server name, the one on the
  // wire the configuration's public name.
  Bytes ech_config_list;
  // JLS (jls.h): the hello's random proves this user, and a server whose hello random opens for
  // it is taken without a certificate check (State::jls_authenticated); any other server's
  // certificate is checked as usual. Such a hello offers no ticket (the random covers the whole
  // hello, whose binders cover the random), and cannot be combined with ECH.
  std::optional<JlsUser> jls;
  // A server that may mark its first protected record (TLS 1.3: the one after its hello; TLS 1.2:
  // its Finished): given the server's hello random, the 16 bytes XORed onto the start of that
  // record's protected payload (TLS 1.2 AES-GCM with an explicit nonce of zeros: after the
  // nonce). That record is opened with the mark taken off first and, when that fails, as it came
  // (State::first_record_marked tells which one opened).
  std::function<std::array<uint8_t, 16>(std::span<const uint8_t> server_random)> first_record_mark;
};

struct State {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // the key exchange's group
  bool handshake_complete = false;
  bool hello_retried = false;
  bool resumed = false;  // a ticket of an earlier connection was accepted
  bool ech_accepted = false;
  Bytes ech_retry_configs;  // sent by a server that rejected ECH
  bool extended_master_secret = false;
  bool close_notify_received = false;  // the peer ended its data with close_notify
  bool jls_authenticated = false;  // with JLS: the server's hello random opened for the user
  bool first_record_marked = false;  // with first_record_mark: the marked form opened
  std::array<uint8_t, 32> server_random{};
  // TLS 1.3: the protected payload (after the 5-byte header) of the record that carried the
  // client's Finished, as it was sent.
  Bytes client_finished_record;
  std::string negotiated_protocol;
  std::string server_name;
  std::vector<ca::X509Ptr> peer_certificates;
};

class Conn final : public net::ForwardingConn,
                   public net::wrap::WriteCloser,
                   public std::enable_shared_from_this<Conn> {
 public:
  static std::shared_ptr<Conn> New(net::ConnPtr next, std::shared_ptr<const Config> cfg);
  ~Conn() override;

  // Prepares the hello without sending it (the handshake uses this state as it is left).
  Result<HandshakeState*> BuildHandshakeState();
  // Runs the handshake (Read and Write run it when it has not been run).
  net::Task<Status> Handshake();
  const State& ConnectionState() const { return state_; }
  // TLS 1.3: sends a KeyUpdate (asking the server to update too when request_peer).
  net::Task<Status> UpdateKeys(bool request_peer);

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::ConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  net::Task<Status> CloseWrite() override;

  // For a layer above that stops reading through TLS and goes on with the connection beneath
  // (a flow whose peer switched to raw records): the decrypted bytes not yet delivered, and the
  // received bytes not yet read as a record. Each call takes what it returns.
  Bytes TakeDecrypted();
  Bytes TakeUnprocessed();

 private:
  Conn(net::ConnPtr next, std::shared_ptr<const Config> cfg);
  struct Record {
    uint8_t type;
    std::span<uint8_t> data;
  };
  struct Message {
    uint8_t type;
    Bytes raw;  // header and body
    std::span<const uint8_t> body() const { return {raw.data() + 4, raw.size() - 4}; }
  };
  net::Task<Status> RunHandshake();
  net::Task<Status> Handshake13(const struct ServerHello& sh);
  net::Task<Status> Handshake12(const struct ServerHello& sh);
  net::Task<Result<Record>> ReadRecord();
  net::Task<Result<Message>> ReadMessage();
  net::Task<Status> WriteRecord(uint8_t type, std::span<const uint8_t> data);
  net::Task<Status> WriteRecordLocked(uint8_t type, std::span<const uint8_t> data, Bytes* sent = nullptr);
  net::Task<Status> SendAlert(uint8_t desc);
  net::Task<Status> HandlePostHandshake(const Message& m);
  Status CheckCertificates(const std::vector<Bytes>& der, uint16_t group);
  Error Failed(Error e, uint8_t alert);
  void AddTranscript(std::span<const uint8_t> m) { transcript_.insert(transcript_.end(), m.begin(), m.end()); }
  Bytes TranscriptHash() const;
  // Adds a pre_shared_key for a kept ticket (last extension, binder over the hello).
  void OfferSession();
  Status ApplyECH();

  std::shared_ptr<const Config> cfg_;
  HandshakeState hs_;
  bool prepared_ = false;
  State state_;
  const SuiteInfo* suite_ = nullptr;
  Bytes transcript_;
  std::unique_ptr<RecordCipher> rcipher_, wcipher_;
  Bytes read_secret_, write_secret_, resumption_secret_;
  uint8_t pending_alert_ = 0;
  bool mark_pending_ = false;
  std::array<uint8_t, 16> mark_{};
  std::optional<Session> offered_session_;
  // Encrypted client hello: the inner hello (sent sealed) and the outer's public name.
  std::optional<ClientHello> ech_inner_;
  Bytes ech_inner_raw_;
  std::string ech_public_name_;

  Bytes in_;        // bytes read from the next layer, not yet a whole record
  size_t in_off_ = 0;
  Bytes record_;    // the current record
  Bytes hs_buf_;    // handshake bytes not yet a whole message
  Bytes app_;       // application data not yet read
  size_t app_off_ = 0;

  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  std::shared_ptr<async::Mutex> hs_mu_ = std::make_shared<async::Mutex>();
  bool handshaken_ = false;
  Error hs_err_, read_err_;
  bool write_closed_ = false;
  bool peer_closed_ = false;
};

}  // namespace orvane::component::tls::client
