// The TLS 1.3 client handshake as QUIC carries it: no records, the handshake messages travel in
// CRYPTO frames at three encryption levels, and the traffic secrets go to the QUIC packet
// protection instead of a record layer. The hello comes from the own shape with the transport
// parameters added and no legacy session id; certificates are checked as the stream client
// checks them. Nothing here does I/O: bytes come in per level, and what to send and the new
// secrets come out.
//
// Resumption: with a session cache in the configuration, the server's tickets are kept (with its
// transport parameters) and the next hello to the same name offers the latest one; when asked to,
// and the ticket allows it, the hello also offers early data, and the client's early traffic
// secret is known as soon as the hello is built (0-RTT).
//
// Encrypted client hello: with an ECHConfigList in the configuration the hello is sealed into an
// outer hello for the configuration's public name (ech.h). A server that takes it confirms so in
// its random; one that does not is checked against the public name, its retry configurations are
// kept, and the handshake fails with "tls: server rejected ECH" (alert ech_required). No ticket
// is offered in such a hello, so neither resumption nor 0-RTT happens with ECH on.
//
// Client certificates: a server's CertificateRequest is answered with the configuration's client
// certificate (ca::ClientConfig::client_certificate) and its CertificateVerify, or with an empty
// certificate list when none is configured or no signature scheme fits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/client/client.h"
#include "component/tls/client/ech.h"

namespace orvane::component::tls::client {

// kEarly carries only the client's early traffic secret (0-RTT); no handshake bytes travel there.
enum class QuicLevel { kInitial = 0, kHandshake = 1, kApplication = 2, kEarly = 3 };

inline constexpr uint16_t kExtQuicTransportParameters = 0x39;

// The TLS alerts the QUIC handshakes end with (QUIC closes with 0x100 plus the alert).
namespace quic_alert {
inline constexpr uint8_t kUnexpectedMessage = 10, kHandshakeFailure = 40, kBadCertificate = 42,
                         kIllegalParameter = 47, kDecodeError = 50, kDecryptError = 51,
                         kUnsupportedExtension = 110, kCertificateRequired = 116, kECHRequired = 121,
                         kAccessDenied = 49;
}  // namespace quic_alert

struct QuicSecrets {
  QuicLevel level = QuicLevel::kHandshake;
  uint16_t cipher_suite = 0;
  Bytes client, server;  // traffic secrets: the client's for sealing, the server's for opening
};

struct QuicHandshakeOutput {
  std::vector<std::pair<QuicLevel, Bytes>> send;  // handshake bytes to put in CRYPTO frames
  std::vector<QuicSecrets> secrets;                 // in the order they became known
  bool complete = false;                            // the client's Finished is among `send`
};

class QuicClientHandshake {
 public:
  // cfg gives the server name, ALPN, trust, the client certificate, the ECH configurations and
  // the engine's clock (its shape is not used); transport_parameters is this side's encoded
  // parameters.
  QuicClientHandshake(std::shared_ptr<const Config> cfg, Bytes transport_parameters,
                      bool offer_early_data = false);

  // The ClientHello for the Initial level.
  Result<Bytes> Start();
  // Handshake bytes of one level in order (the caller reassembles CRYPTO frames).
  Result<QuicHandshakeOutput> OnData(QuicLevel level, std::span<const uint8_t> data);

  bool Complete() const { return complete_; }
  // The server's transport parameters (from its EncryptedExtensions).
  const Bytes& PeerTransportParameters() const { return peer_params_; }
  const State& ConnectionState() const { return state_; }

  // After Start: whether the hello offers early data, under which secret and suite, and the
  // server's transport parameters kept with the ticket (the limits 0-RTT must keep within).
  bool EarlyDataOffered() const { return !early_secret_.empty(); }
  const QuicSecrets& EarlySecrets() const { return early_; }
  const Bytes& RememberedTransportParameters() const { return remembered_params_; }
  // Once the server's EncryptedExtensions came: whether it took the early data.
  bool EarlyDataAccepted() const { return early_accepted_; }
  // The alert of the failure OnData or Start returned.
  uint8_t Alert() const { return alert_; }
  // The TLS keying-material exporter, once the application secrets are known.
  Result<Bytes> ExportKeyingMaterial(std::span<const uint8_t> label,
                                     std::span<const uint8_t> context, size_t length) const;
  // With JLS configured: whether the server's hello random opened for the user (known once the
  // ServerHello came).
  bool JlsAuthenticated() const { return jls_authenticated_; }

 private:
  void OfferSession();
  Status OnMessage(QuicLevel level, uint8_t type, std::span<const uint8_t> raw,
                   QuicHandshakeOutput& out);
  Status OnServerHello(std::span<const uint8_t> raw, QuicHandshakeOutput& out);
  Status CheckCertificates(const std::vector<Bytes>& der);
  // The client's Certificate and CertificateVerify answering a CertificateRequest (added to the
  // transcript).
  Result<Bytes> ClientCertificateFlight();
  Status Refuse(uint8_t alert, Error e) {
    alert_ = alert;
    return Fail(std::move(e));
  }
  Bytes TranscriptHash() const;
  void AddTranscript(std::span<const uint8_t> m) { transcript_.insert(transcript_.end(), m.begin(), m.end()); }

  std::shared_ptr<const Config> cfg_;
  Bytes params_;
  HandshakeState hs_;
  State state_;
  const SuiteInfo* suite_ = nullptr;
  Bytes transcript_;
  Bytes hs_secret_, c_hs_, s_hs_, resumption_secret_, exporter_secret_;
  bool offer_early_data_ = false;
  std::optional<Session> offered_session_;
  Bytes early_secret_;  // the key schedule's early secret, from the offered ticket's key
  QuicSecrets early_;
  Bytes remembered_params_;
  bool early_accepted_ = false;
  Bytes peer_params_;
  Bytes buf_[3];  // partial messages per level
  enum class Expect { kServerHello, kEncryptedExtensions, kCertificate, kCertificateVerify, kFinished, kDone };
  Expect expect_ = Expect::kServerHello;
  bool complete_ = false;
  std::optional<ECHSealed> ech_;
  // A server's CertificateRequest: its context and the signature schemes it takes.
  std::optional<std::pair<Bytes, std::vector<uint16_t>>> cert_request_;
  uint8_t alert_ = quic_alert::kHandshakeFailure;
  bool jls_authenticated_ = false;
};

}  // namespace orvane::component::tls::client
