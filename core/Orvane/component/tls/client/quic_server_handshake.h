// The TLS 1.3 server handshake as QUIC carries it, the server's half of quic_handshake.h, on the
// same primitives: it reads the client's hello, picks the cipher suite, a key share group it
// offered and an application protocol, answers with its flight and certificate, and checks the
// client's Finished. With a ticket keeper it issues one session ticket after each handshake and
// resumes from a ticket it sealed (a pre-shared key with a fresh key exchange, no certificate);
// with early data on, such a resumption also takes the client's 0-RTT when the ticket allows it,
// is fresh, was not used for early data before, names the same application protocol, and the
// connection's early-data context (the QUIC side's limits) is the one the ticket was issued under.
// With a client-certificate policy it asks for the client's certificate in every full handshake
// and checks it as the policy says (a resumption keeps what the issuing handshake checked); with
// encrypted-client-hello keys it opens an outer hello's inner hello (ech.h) and confirms taking it
// in its random, or goes on with the outer hello and offers its configurations to retry with.
// HelloRetryRequest is not offered (a hello without a usable key share is refused).
//
// A failed handshake names its TLS alert (Alert()): QUIC closes the connection with it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "component/tls/client/quic_handshake.h"
#include "component/tls/client/reality_server.h"

namespace orvane::component::tls::client {

// Seals and opens one server's session tickets (AES-256-GCM under a random key of its own, so a
// restart forgets them) and remembers which tickets already carried early data: a replayed first
// flight gets no second 0-RTT. Shared by the server's connections; thread-safe.
class TicketKeeper {
 public:
  explicit TicketKeeper(clock::ClockPtr clock, uint32_t lifetime_seconds = 86400);
  Bytes Seal(std::span<const uint8_t> plain) const;
  std::optional<Bytes> Open(std::span<const uint8_t> ticket) const;
  // True only the first time a ticket asks for early data.
  bool FirstEarlyUse(std::span<const uint8_t> ticket);
  std::time_t Now() const { return ca::Now(clock_); }
  uint32_t Lifetime() const { return lifetime_; }

 private:
  clock::ClockPtr clock_;
  uint32_t lifetime_;
  Bytes key_;
  std::mutex mu_;
  std::map<Bytes, std::time_t> used_;  // sealing nonce -> when that ticket stops being valid
};

struct QuicServerConfig {
  ca::KeyPair certificate;           // chain (leaf first) and its key: ECDSA, RSA or Ed25519
  std::vector<std::string> alpn;     // in preference order; one must match the client's offer
  std::vector<uint16_t> cipher_suites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  std::vector<uint16_t> groups = {kGroupX25519, kGroupP256, kGroupP384};
  std::shared_ptr<TicketKeeper> tickets;  // null: no tickets and no resumption
  bool early_data = false;                // take 0-RTT on resumption (needs tickets)
  // Client certificates: which are asked for and checked; the verifying policies check against
  // client_cas at the clock's (corrected) time.
  ClientAuth client_auth = ClientAuth::kNone;
  ca::CertPoolPtr client_cas;
  clock::ClockPtr clock;
  // Asked at every hello that carries encrypted_client_hello for the current keys (unset: none).
  std::function<std::vector<EncryptedClientHelloKey>()> ech_keys;
  // JLS (jls.h): a hello whose random opens for none of the users fails with
  // ErrJlsNotAuthenticated before anything is answered; an authenticated one gets a ServerHello
  // random sealed for its user.
  std::shared_ptr<const JlsServerConfig> jls;
  // REALITY (reality_server.h): a hello that does not authenticate fails with
  // ErrRealityNotAuthenticated before anything is answered; one that does is shown the
  // certificate made for its key (in place of `certificate`) and signed for with Ed25519.
  std::shared_ptr<const RealityServerConfig> reality;
  // Set: a client certificate is asked for in every full handshake and the chain the client sent
  // (empty when none), once its CertificateVerify verified, is handed to it; a refusal ends the
  // handshake with ErrAccessDenied and the access_denied alert. Runs after the client_auth check.
  std::function<Status(const std::vector<ca::X509Ptr>& chain)> verify_client;
  // Carried in TLS records over a stream (server_conn.h) instead of QUIC: the client's legacy
  // session id is echoed, no transport parameters are asked for or sent, early data is never
  // taken, and a client that offers no application protocol (or a server with an empty alpn
  // list) is served without one.
  bool stream = false;
};

// "tls: access denied": a client certificate the verify_client check refused.
const Error& ErrAccessDenied();


class QuicServerHandshake {
 public:
  // early_context names what early data depends on besides the ticket (the QUIC side's limits);
  // it is sealed into the tickets and must match for 0-RTT to be taken.
  QuicServerHandshake(std::shared_ptr<const QuicServerConfig> cfg, Bytes transport_parameters,
                      Bytes early_context = {});

  Result<QuicHandshakeOutput> OnData(QuicLevel level, std::span<const uint8_t> data);
  bool Complete() const { return complete_; }
  // The client's hello has been read (whatever came of it).
  bool HelloSeen() const { return hello_seen_; }
  const Bytes& PeerTransportParameters() const { return peer_params_; }
  const std::string& NegotiatedProtocol() const { return alpn_; }
  const std::string& ServerName() const { return server_name_; }
  // With JLS configured: the user the client's hello proved (empty before the hello, or without JLS).
  const std::string& JlsUserName() const { return jls_user_; }
  bool Resumed() const { return resumed_; }
  // Whether the inner hello of an encrypted client hello was taken (ServerName is then its name).
  bool ECHAccepted() const { return ech_accepted_; }
  // The client's certificate chain, leaf first (empty when it sent none or the handshake resumed).
  const std::vector<ca::X509Ptr>& PeerCertificates() const { return peer_certs_; }
  // The alert of the failure OnData returned.
  uint8_t Alert() const { return alert_; }
  // The client's early data was taken (its early secret was among the first output's secrets).
  bool EarlyDataAccepted() const { return early_accepted_; }
  // The TLS keying-material exporter, once the application secrets are known.
  Result<Bytes> ExportKeyingMaterial(std::span<const uint8_t> label,
                                     std::span<const uint8_t> context, size_t length) const;

 private:
  struct Ticket {
    uint16_t suite = 0;
    std::time_t issued = 0;
    uint32_t age_add = 0, lifetime = 0, max_early_data = 0;
    std::string alpn;
    Bytes psk, context;
  };
  static Bytes EncodeTicket(const Ticket& t);
  static std::optional<Ticket> DecodeTicket(std::span<const uint8_t> b);
  Status OnClientHello(std::span<const uint8_t> raw, QuicHandshakeOutput& out);
  Status OnClientFinished(std::span<const uint8_t> raw, QuicHandshakeOutput& out);
  Status OnClientCertificate(std::span<const uint8_t> raw);
  Status OnClientCertificateVerify(std::span<const uint8_t> raw);
  Status Refuse(uint8_t alert, Error e);
  // The ticket the hello offers when it opens and its binder checks (nullopt: a full handshake).
  Result<std::optional<Ticket>> TakeTicket(const ClientHello& ch, std::span<const uint8_t> raw, Bytes* sealed,
                                           uint32_t* obfuscated_age);
  Bytes TranscriptHash() const;

  std::shared_ptr<const QuicServerConfig> cfg_;
  Bytes params_;
  const SuiteInfo* suite_ = nullptr;
  Bytes transcript_;
  Bytes c_hs_, master_, exporter_secret_;
  Bytes early_context_;
  bool resumed_ = false, early_accepted_ = false;
  Bytes peer_params_;
  std::string alpn_, server_name_, jls_user_;
  Bytes buf_[3];
  bool hello_seen_ = false;
  bool complete_ = false;
  bool ech_accepted_ = false;
  std::vector<ca::X509Ptr> peer_certs_;
  ca::KeyPair reality_cert_;  // the certificate an authenticated REALITY client is shown
  enum class Expect { kCertificate, kCertificateVerify, kFinished };
  Expect expect_ = Expect::kFinished;
  uint8_t alert_ = quic_alert::kHandshakeFailure;
};

}  // namespace orvane::component::tls::client
