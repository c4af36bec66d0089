// The vless outbound: streams and datagrams to one VLESS server through the transport stack (the
// TLS layer and its camouflage modes, then the network's transport), optionally with the XTLS
// Vision flow. Streams open one VLESS request each; datagrams ride a VLESS stream in one of two
// encodings: XUDP (Mux frames, each datagram with its own address, keyed by a global id of the
// local source; the default) or packet-addr (a UDP stream to the packet-addr marker whose
// datagrams carry their IP address).
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/vless/vless.h"

namespace orvane::adapter::outbound {

struct VlessOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string uuid;
  std::string flow;
  bool udp = false;
  bool tls = false;
  std::string servername;
  stack::TransportOptions transport;  // network, TLS keys, camouflage and transport sub-records
  bool packet_addr = false;
  bool xudp = false;
  std::string packet_encoding;
  std::string encryption;
  static const structure::Fields& StructureFields();
};

// The authority an h2 network sends when h2-opts names no host.
inline constexpr std::string_view kVlessH2DefaultHost = "www.example.com";

class Vless final : public ProtocolOutbound {
 public:
  Vless(BaseOption base, EnvironmentPtr env, VlessOption opt,
        std::shared_ptr<const transport::vless::Client> client, stack::StackPtr stack)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        client_(std::move(client)),
        stack_(std::move(stack)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }

  // The stack's layers and the VLESS request on an open connection to the server: a stream to
  // the metadata's destination, or for a UDP metadata the stream of the configured encoding.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& VlessClient() const { return *client_; }
  const stack::Stack& TransportStack() const { return *stack_; }

 private:
  VlessOption option_;
  std::shared_ptr<const transport::vless::Client> client_;
  stack::StackPtr stack_;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption opt, EnvironmentPtr env);

// The request destination of a metadata: the host name when there is one (or no IP), else the
// IP; Mux for UDP with XUDP. A host name over 255 bytes is refused.
Result<transport::vless::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp);

// Registers the type word "vless".
void RegisterVless(Registry& r);

}  // namespace orvane::adapter::outbound
