// The ShadowTLS client: runs a real TLS client handshake with a genuine site's name through a
// connection to a ShadowTLS server and returns the connection the outbound's protocol travels on,
// framed and authenticated as the version requires.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "component/ca/ca.h"
#include "component/tls/client/fingerprint.h"
#include "transport/shadowtls/records.h"

namespace orvane::transport::shadowtls {

// An outbound's ShadowTLS setting.
struct Config {
  std::string password;
  int64_t version = 2;
};
// Version 0 becomes 2; then CheckVersion.
Result<Config> NewConfig(std::string password, int64_t version);

struct ShadowTLSOption {
  std::string password;
  std::string host;
  std::string fingerprint;  // certificate pin
  std::string certificate;
  std::string private_key;
  std::string client_fingerprint;  // browser hello to imitate (versions 2 and 3)
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  int64_t version = 0;
  std::vector<std::string> alpn;
};

// What the client takes from the engine.
struct ClientDeps {
  component::ca::TrustStorePtr trust;
  constant::path::RecordPtr paths;
  clock::ClockPtr clock;  // required: the handshake server's certificate is checked on it
  // Required: the engine's browser-hello words (NewClientFromOption refuses without them).
  std::shared_ptr<component::tls::client::Fingerprints> fingerprints;
};

// Called while the hello is built: the marshalled hello (from its 4-byte handshake header on)
// and the 32-byte session-ID buffer, which the hello then carries.
using TLSSessionIDGeneratorFunc =
    std::function<Status(std::span<const uint8_t> hello, std::span<uint8_t> session_id)>;
// A complete TLS client handshake over conn; the session is dropped afterwards.
using TLSHandshakeFunc = std::function<Task<Status>(
    const context::Context& ctx, net::ConnPtr conn, TLSSessionIDGeneratorFunc gen)>;

// The session-ID tag of version 3.
TLSSessionIDGeneratorFunc GenerateSessionID(std::string password);

// The handshake of TLS settings cfg for a version and a browser hello. The engine's browser-hello
// words are required: without them std::invalid_argument("shadow-tls: no browser-hello words
// given").
TLSHandshakeFunc MakeHandshake(std::shared_ptr<const component::ca::ClientConfig> cfg,
                               int64_t version, std::string client_fingerprint,
                               std::shared_ptr<component::tls::client::Fingerprints> fingerprints);

class Client {
 public:
  static Result<Client> New(int64_t version, std::string password, bool strict_mode,
                            TLSHandshakeFunc handshake);
  Task<Result<net::ConnPtr>> DialContextConn(const context::Context& ctx, net::ConnPtr conn) const;

 private:
  Client() = default;
  int64_t version_ = 0;
  std::string password_;
  bool strict_mode_ = false;
  TLSHandshakeFunc handshake_;
};

// Builds the TLS settings and the handshake of the option (the result can be kept and reused);
// a version outside 1-3 is refused only by DialContextConn, so a profile holding one still loads.
Result<Client> NewClientFromOption(const ShadowTLSOption* option, const ClientDeps& deps);
// NewClientFromOption and DialContextConn.
Task<Result<net::ConnPtr>> NewShadowTLS(const context::Context& ctx, net::ConnPtr conn,
                                        const ShadowTLSOption* option, const ClientDeps& deps);

// The version 2 data connection of the client: its first write carries the handshake tag.
class ClientConn final : public net::ForwardingConn {
 public:
  ClientConn(net::ConnPtr raw, std::shared_ptr<HashReadConn> hash)
      : ForwardingConn(std::make_shared<ShadowConn>(std::move(raw))), hash_(std::move(hash)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  std::shared_ptr<async::Mutex> mu_ = std::make_shared<async::Mutex>();
  std::shared_ptr<HashReadConn> hash_;
};

}  // namespace orvane::transport::shadowtls
