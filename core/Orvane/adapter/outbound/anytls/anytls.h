// The anytls outbound: TLS connections to one AnyTLS server carry sessions of the AnyTLS
// multiplexer; every stream dial becomes one stream on a pooled or new session, a packet session
// one stream to the UDP-over-TCP version 2 destination. The client (pool, preamble, padding,
// frames) is transport/anytls; this outbound gives it the carrier dial (the server dialer and the
// TLS layer of the security keys) and maps its operations.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/anytls/client.h"

namespace orvane::adapter::outbound {

struct AnyTLSOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string password;
  std::string sni;
  bool udp = false;
  std::string client_metadata;
  int64_t idle_session_check_interval = 0;  // seconds
  int64_t idle_session_timeout = 0;         // seconds
  int64_t min_idle_session = 0;
  bool disable_reuse = false;
  stack::TLSOptions tls;            // skip-cert-verify, fingerprint, client certificate
  stack::SecurityOptions security;  // alpn, client-fingerprint, ech/shadow-tls/restls/jls
  static const structure::Fields& StructureFields();
};

class AnyTLS final : public ProtocolOutbound {
 public:
  AnyTLS(BaseOption base, EnvironmentPtr env, AnyTLSOption opt, stack::StackPtr stack)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        stack_(std::move(stack)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the session pool; later dials fail with the closed-pipe error.
  Status Close() override;

  const AnyTLSOption& Option() const { return option_; }
  const stack::Stack& TransportStack() const { return *stack_; }
  // The client (made on the executor of the first dial), or null before it.
  transport::anytls::ClientPtr Client() const;

 private:
  Result<transport::anytls::ClientPtr> ClientHere(const net::Executor& ex);
  Task<Result<net::ConnPtr>> DialCarrier();

  AnyTLSOption option_;
  stack::StackPtr stack_;
  mutable std::mutex mu_;
  bool closed_ = false;
  transport::anytls::ClientPtr client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption opt, EnvironmentPtr env);

// Registers the type word "anytls".
void RegisterAnyTLS(Registry& r);

}  // namespace orvane::adapter::outbound
