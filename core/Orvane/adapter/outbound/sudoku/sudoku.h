// The sudoku outbound: every connection to the server passes the Sudoku client handshake (table
// encoding, record layer, key exchange), optionally behind the legacy HTTP request header. A stream
// dial then names its target in an open message; a packet session switches the connection to UDP
// over TCP; with multiplex "on" stream dials become streams of one shared session. The protocol is
// transport/sudoku; this outbound turns the option record into its settings and picks the path.
//
// With an HTTP tunnel mode ("stream", "poll", "auto", "ws") each connection to the server is a
// tunnel of its own whose opening request carries the client hello (the early handshake), over
// TLS with http-mask-tls (verified against the engine's trust pool for http-mask-host or the
// server's name). With multiplex "auto" and a mode other than "ws", the dials share one tunnel client (its
// kept-alive and prepared HTTP connections), made on the first such dial for the server address,
// TLS flag and host, dropped when a tunnel through it fails (the next dial makes a new one) and
// when the outbound closes; those tunnels carry the full handshake after they open.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/tunnel.h"

namespace orvane::adapter::outbound {

struct SudokuHTTPMaskOption {
  bool disable = false;
  std::string mode;
  bool tls = false;
  std::string host;
  std::string path_root;
  std::string multiplex;
  static const structure::Fields& StructureFields();
};

struct SudokuOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string key;
  std::string aead_method;
  std::optional<int64_t> padding_min;
  std::optional<int64_t> padding_max;
  std::string table_type;
  std::optional<bool> enable_pure_downlink;
  std::optional<bool> http_mask;
  std::string http_mask_mode;
  bool http_mask_tls = false;
  std::string http_mask_host;
  std::string path_root;
  std::string multiplex;
  std::string http_mask_multiplex;
  std::optional<SudokuHTTPMaskOption> httpmask;
  std::string custom_table;
  std::vector<std::string> custom_tables;
  static const structure::Fields& StructureFields();
};

class Sudoku final : public ProtocolOutbound {
 public:
  Sudoku(BaseOption base, EnvironmentPtr env, SudokuOption opt, transport::sudoku::ProtocolConfig conf)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        conf_(std::move(conf)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  Status Close() override;

  const transport::sudoku::ProtocolConfig& Config() const { return conf_; }
  // The handshaken connection to the server.
  Task<Result<net::ConnPtr>> DialAndHandshake(const context::Context& ctx);
  void SetMuxDialer(transport::sudoku::MultiplexDialerPtr d) { mux_ = std::move(d); }

 private:
  Result<transport::sudoku::ProtocolConfig> BuildConfig(const constant::Metadata& m) const;
  // The shared tunnel client for the configured server, TLS flag and host; made on ex when none
  // is kept for them.
  Result<std::shared_ptr<transport::sudoku::httpmask::TunnelClient>> GetOrCreateHTTPMaskClient(
      const net::Executor& ex, transport::sudoku::httpmask::DialFunc dial);
  void ResetHTTPMaskClient();
  Task<Result<net::ConnPtr>> DialMaskTunnel(const context::Context& ctx);
  Task<Result<net::ConnPtr>> DialSharedTunnel(const context::Context& ctx,
                                              std::shared_ptr<transport::sudoku::httpmask::TunnelClient> client,
                                              transport::sudoku::TunnelUpgradeFunc upgrade,
                                              transport::sudoku::httpmask::DialFunc dial);

  SudokuOption option_;
  transport::sudoku::ProtocolConfig conf_;
  transport::sudoku::MultiplexDialerPtr mux_;
  std::mutex http_mask_mu_;  // the two fields below
  std::shared_ptr<transport::sudoku::httpmask::TunnelClient> http_mask_client_;
  std::string http_mask_key_;
};

// The protocol settings of an option record (also the checks of construction).
Result<transport::sudoku::ProtocolConfig> SudokuConfigFromOption(const SudokuOption& o);

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption opt, EnvironmentPtr env);

// Registers the type word "sudoku".
void RegisterSudoku(Registry& r);

}  // namespace orvane::adapter::outbound
