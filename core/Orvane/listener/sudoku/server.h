// The Sudoku server: the Sudoku protocol on every TCP address of its record. Each accepted
// connection passes the server handshake, then its first session message names what it carries:
// one TCP target, a multiplex session (each stream names its own target), or UDP over TCP. Streams
// and datagrams go to the tunnel through the server-handler bridge.
//
// A connection that fails the handshake in a way that looks like a stranger (a browser, a scanner,
// a wrong key) is, when a fallback address is configured, relayed to that address through the
// tunnel with every byte it sent replayed first; otherwise it is closed without an answer.
//
// The settings are checked when the server is made (the handshake checks them again for every
// connection). With an HTTP tunnel mode ("stream", "poll", "auto", "ws") every accepted connection
// is first sorted by the tunnel server: tunnel sessions go on to the handshake (which an early
// handshake has already done), plain sudoku connections too, and HTTP requests of the tunnel are
// answered there.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/tunnel.h"

namespace orvane::listener::sudoku {

using adapter::inbound::Additions;

struct SudokuServer {
  bool enable = false;
  std::string listen;
  std::string key;
  std::string aead_method;
  std::optional<int64_t> padding_min;
  std::optional<int64_t> padding_max;
  std::string table_type;
  std::optional<int64_t> handshake_timeout_second;
  std::optional<bool> enable_pure_downlink;
  std::string custom_table;
  std::vector<std::string> custom_tables;
  bool disable_http_mask = false;
  std::string http_mask_mode;
  std::string path_root;
  std::string fallback;
  config::MuxOption mux_option;
  std::string String() const;
};

// The protocol settings a record gives (tables built from the server seed of its key).
Result<transport::sudoku::ProtocolConfig> ProtocolConfigOf(const SudokuServer& cfg);

// What every connection of one listener shares.
struct Shared {
  transport::sudoku::ProtocolConfig conf;
  std::string fallback;
  transport::sudoku::HandshakeEnv env;
  bridge::ListenerHandlerPtr handler;
  constant::TunnelPtr tunnel;
  std::shared_ptr<transport::sudoku::HTTPMaskTunnelServer> tunnel_server;
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-SUDOKU".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const SudokuServer& cfg, constant::TunnelPtr tunnel,
                                               Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  SudokuServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  std::atomic<bool> closed_{false};
};

// Serves one accepted connection to its end. Exposed for tests.
net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Shared> shared, Additions additions);

}  // namespace orvane::listener::sudoku
