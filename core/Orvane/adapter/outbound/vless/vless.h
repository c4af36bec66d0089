// The vless outbound: streams and datagrams to one VLESS server through the transport stack (the
// TLS layer and its camouflage modes, then the network's transport) or over XHTTP (network xhttp:
// HTTP requests whose TLS the stack's TLS layer gives), optionally with VLESS Encryption on top of
// the transport and the XTLS Vision flow (over TLS or over the encryption). Streams open one VLESS request each; datagrams ride a VLESS stream in one of two
// encodings: XUDP (Mux frames, each datagram with its own address, keyed by a global id of the
// local source; the default) or packet-addr (a UDP stream to the packet-addr marker whose
// datagrams carry their IP address).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/vless.h"
#include "transport/xhttp/client.h"

namespace orvane::adapter::outbound {

// `reuse-settings` of `xhttp-opts` (and of its download-settings).
struct XHTTPReuseSettings {
  std::string max_concurrency;
  std::string max_connections;
  std::string c_max_reuse_times;
  std::string h_max_request_times;
  std::string h_max_reusable_secs;
  int64_t h_keep_alive_period = 0;  // seconds; 0: the transport's default, below 0: none
  static const structure::Fields& StructureFields();
};

// `download-settings` of `xhttp-opts`: a separate connection for the downloads. Absent keys take
// the main values; the TLS and camouflage keys are read from the same record onto a copy of the
// main ones.
struct XHTTPDownloadSettings {
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<XHTTPReuseSettings> reuse_settings;
  std::optional<std::string> server;
  std::optional<int64_t> port;
  std::optional<bool> tls;
  std::optional<std::string> servername;
  static const structure::Fields& StructureFields();
};

// `xhttp-opts`, used with network "xhttp"; every key goes into the XHTTP client's settings.
struct XHTTPOptions {
  std::string path;
  std::string host;
  std::string mode;
  std::map<std::string, std::string> headers;
  bool no_grpc_header = false;
  std::string x_padding_bytes;
  bool x_padding_obfs_mode = false;
  std::string x_padding_key;
  std::string x_padding_header;
  std::string x_padding_placement;
  std::string x_padding_method;
  std::string uplink_http_method;
  std::string session_placement;
  std::string session_key;
  std::string session_table;
  std::string session_length;
  std::string seq_placement;
  std::string seq_key;
  std::string uplink_data_placement;
  std::string uplink_data_key;
  std::string uplink_chunk_size;
  std::string sc_max_each_post_bytes;
  std::string sc_min_posts_interval_ms;
  std::optional<XHTTPReuseSettings> reuse_settings;
  std::optional<boost::json::object> download_settings;
  static const structure::Fields& StructureFields();
};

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
        std::shared_ptr<const transport::vless::Client> client, stack::StackPtr stack,
        transport::vless::encryption::ClientInstancePtr encryption)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        client_(std::move(client)),
        stack_(std::move(stack)),
        encryption_(std::move(encryption)) {}
  ~Vless() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the connections of the stack's layers (a gRPC pool) and the XHTTP client.
  Status Close() override;

  // The stack's layers and the VLESS request on an open connection to the server: a stream to
  // the metadata's destination, or for a UDP metadata the stream of the configured encoding.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& VlessClient() const { return *client_; }
  const stack::Stack& TransportStack() const { return *stack_; }
  const transport::vless::encryption::ClientInstancePtr& Encryption() const { return encryption_; }
  const transport::xhttp::ClientPtr& XHTTPClient() const { return xhttp_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption opt, EnvironmentPtr env);
  // The carrier: an XHTTP connection for network xhttp, else TCP to the server.
  Task<Result<net::ConnPtr>> DialCarrier(const context::Context& ctx);

  VlessOption option_;
  std::shared_ptr<const transport::vless::Client> client_;
  stack::StackPtr stack_;
  transport::vless::encryption::ClientInstancePtr encryption_;
  transport::xhttp::ClientPtr xhttp_;  // set once by NewVless
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption opt, EnvironmentPtr env);

// The request destination of a metadata: the host name when there is one (or no IP), else the
// IP; Mux for UDP with XUDP. A host name over 255 bytes is refused.
Result<transport::vless::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp);

// Builds the XHTTP client of network xhttp for out (set-up step of NewVless); mode is the
// camouflage security mode configured, or empty.
Result<transport::xhttp::ClientPtr> NewVlessXHTTPClient(const std::shared_ptr<Vless>& out,
                                                        const std::string& mode);

// Registers the type word "vless".
void RegisterVless(Registry& r);

}  // namespace orvane::adapter::outbound
