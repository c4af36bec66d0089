// The ssr outbound: streams and datagrams to one ShadowsocksR server. A stream stacks, on one TCP
// connection, the obfs plugin next to the wire, a legacy stream cipher (or none) and the protocol
// plugin on top, and writes the target address first; datagrams go natively to the server's UDP
// port through the cipher's and the protocol plugin's packet forms, each led by its destination.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace orvane::adapter::outbound {

struct ShadowSocksROption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string password;
  std::string cipher;
  std::string obfs;
  std::string obfs_param;
  std::string protocol;
  std::string protocol_param;
  bool udp = false;
  static const structure::Fields& StructureFields();
};

class ShadowSocksR final : public ProtocolOutbound {
 public:
  ShadowSocksR(BaseOption base, EnvironmentPtr env, ShadowSocksROption opt,
               transport::shadowsocks::core::CipherPtr cipher, transport::ssr::obfs::ObfsPtr obfs,
               transport::ssr::protocol::ProtocolPtr protocol)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        cipher_(std::move(cipher)),
        obfs_(std::move(obfs)),
        protocol_(std::move(protocol)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;

  // Obfs, cipher and protocol on an open connection, and the target address written through them.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const ShadowSocksROption& Option() const { return option_; }

 private:
  // The packet layers on an open socket to the server.
  constant::PacketConnPtr Session(net::PacketConnPtr socket, const netip::AddrPort& server);

  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption opt, EnvironmentPtr env);

// Registers the type word "ssr".
void RegisterShadowSocksR(Registry& r);

// "parse addr error": a datagram from the server that does not begin with an IP address.
const Error& ErrParseAddr();

}  // namespace orvane::adapter::outbound
