// The vmess outbound: streams and datagrams to one VMess server through the transport stack (the
// TLS layer and its camouflage modes, then the network's transport). Streams open one VMess
// request each; datagrams ride a VMess stream in one of three encodings: plain (one destination
// per stream: the first), packet-addr (each datagram tagged with its IP address) or XUDP (Mux
// frames of one sub-connection, each datagram with its own address, keyed by a global id of the
// local source).
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/mekya/client.h"
#include "transport/vmess/vmess.h"

namespace orvane::adapter::outbound {

struct VmessOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string uuid;
  int64_t alter_id = 0;
  std::string cipher;
  bool udp = false;
  bool tls = false;
  std::string servername;
  stack::TransportOptions transport;  // network, TLS keys, camouflage and transport sub-records
  bool packet_addr = false;
  bool xudp = false;
  std::string packet_encoding;
  bool global_padding = false;
  bool authenticated_length = false;
  static const structure::Fields& StructureFields();
};

// The authority an h2 network sends when h2-opts names no host.
inline constexpr std::string_view kVmessH2DefaultHost = "www.example.com";
// The destination a packet-addr stream is opened to: the reserved name of the packet-addr
// encoding, which tells the server that every datagram carries its own address.
inline constexpr std::string_view kPacketAddrMarker = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrMarkerPort = 443;

class Vmess final : public ProtocolOutbound {
 public:
  Vmess(BaseOption base, EnvironmentPtr env, VmessOption opt,
        std::shared_ptr<transport::vmess::Client> client, stack::StackPtr stack)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        client_(std::move(client)),
        stack_(std::move(stack)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the connections of the stack's layers (a gRPC pool) and the mekya client (network
  // mekya).
  Status Close() override;
  // Network mekya: the client over this outbound's TCP and security layer; its URL error.
  Status StartMekya();

  // The stack's layers and the VMess request on an open connection to the server: a stream to
  // the destination, or for a UDP metadata a plain VMess UDP stream to it.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const VmessOption& Option() const { return option_; }
  const stack::Stack& TransportStack() const { return *stack_; }

 private:
  // The raw connection: an mKCP session over UDP to the server with network kcp or mkcp, over
  // the mekya client's HTTP polling with network mekya, else a TCP connection to it.
  Task<Result<net::ConnPtr>> DialRaw(const context::Context& ctx);
  // The stack's layers over a raw connection (none over mekya).
  Task<Result<net::ConnPtr>> Layers(const context::Context& ctx, net::ConnPtr c);
  // The datagram connection of the configured encoding over the layered stream c.
  Task<Result<net::PacketConnPtr>> PacketStream(const context::Context& ctx, net::ConnPtr c,
                                                const constant::Metadata& m);

  VmessOption option_;
  std::shared_ptr<transport::vmess::Client> client_;
  stack::StackPtr stack_;
  transport::mekya::ClientPtr mekya_;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption opt, EnvironmentPtr env);

// Registers the type word "vmess".
void RegisterVmess(Registry& r);

// "udp packet dropped due to mismatched remote address".
const Error& ErrVmessMismatchedRemote();

}  // namespace orvane::adapter::outbound
