// The TLS 1.3 server handshake as QUIC carries it, the server's half of quic_handshake.h, on the
// same primitives: it reads the client's hello, picks the cipher suite, a key share group it
// offered and an application protocol, answers with its flight and certificate, and checks the
// client's Finished. Client certificates, resumption, 0-RTT and HelloRetryRequest are not offered
// (a hello without a usable key share is refused).
#pragma once

#include <string>
#include <vector>

#include "component/ca/ca.h"
#include "component/tls/client/quic_handshake.h"

namespace orvane::component::tls::client {

struct QuicServerConfig {
  ca::KeyPair certificate;           // chain (leaf first) and its key: ECDSA, RSA or Ed25519
  std::vector<std::string> alpn;     // in preference order; one must match the client's offer
  std::vector<uint16_t> cipher_suites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  std::vector<uint16_t> groups = {kGroupX25519, kGroupP256, kGroupP384};
};

class QuicServerHandshake {
 public:
  QuicServerHandshake(std::shared_ptr<const QuicServerConfig> cfg, Bytes transport_parameters);

  Result<QuicHandshakeOutput> OnData(QuicLevel level, std::span<const uint8_t> data);
  bool Complete() const { return complete_; }
  const Bytes& PeerTransportParameters() const { return peer_params_; }
  const std::string& NegotiatedProtocol() const { return alpn_; }
  const std::string& ServerName() const { return server_name_; }

 private:
  Status OnClientHello(std::span<const uint8_t> raw, QuicHandshakeOutput& out);
  Status OnClientFinished(std::span<const uint8_t> raw);
  Bytes TranscriptHash() const;

  std::shared_ptr<const QuicServerConfig> cfg_;
  Bytes params_;
  const SuiteInfo* suite_ = nullptr;
  Bytes transcript_;
  Bytes c_hs_;
  Bytes peer_params_;
  std::string alpn_, server_name_;
  Bytes buf_[3];
  bool hello_seen_ = false;
  bool complete_ = false;
};

}  // namespace orvane::component::tls::client
