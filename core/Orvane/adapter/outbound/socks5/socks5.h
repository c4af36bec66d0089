// The socks5 outbound: streams as SOCKS5 CONNECT requests to a remote server (optionally inside
// TLS with it, with user name and password), datagrams through a UDP ASSOCIATE whose control
// connection stays open for the life of the association.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/socks5/socks5.h"

namespace orvane::adapter::outbound {

struct Socks5Option {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool udp = false;
  stack::TLSOptions tls_opts;  // the plain TLS keys
  static const structure::Fields& StructureFields();
};

class Socks5 final : public ProtocolOutbound {
 public:
  Socks5(BaseOption base, EnvironmentPtr env, Socks5Option opt, stack::StackPtr stack)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        stack_(std::move(stack)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  // The TLS layer (when on) and the CONNECT handshake on an open connection to the server.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);
  const Socks5Option& Option() const { return option_; }

 private:
  std::optional<transport::socks5::User> Credentials() const;
  // The handshake with command under ctx; the server's bound address.
  Task<Result<netip::SocksAddr>> ClientHandshakeContext(const context::Context& ctx,
                                                        const net::ConnPtr& c,
                                                        const netip::SocksAddr& target,
                                                        uint8_t command);
  // The carrier with the TLS layer when it is on.
  Task<Result<net::ConnPtr>> DialLayered(const context::Context& ctx);

  Socks5Option option_;
  stack::StackPtr stack_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option opt, EnvironmentPtr env);

// Registers the type word "socks5".
void RegisterSocks5(Registry& r);

}  // namespace orvane::adapter::outbound
