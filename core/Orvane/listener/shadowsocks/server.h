// The Shadowsocks server: Shadowsocks streams over TCP and datagrams over UDP on every address of
// its record, each handed to the tunnel through the server-handler bridge.
//
// The method decides how a connection is opened (RouteMethod): "none" passes bytes through, the
// AEAD methods and the legacy stream ciphers wrap them, the 2022 methods run the 2022 service
// (request headers with timestamps and salts checked against replays; UDP sessions by client
// session id). "none" and the stream ciphers carry no integrity protection; a server running one
// logs a warning when it starts. The methods this build has no cipher for are refused at start.
// A stream whose request names a UDP-over-TCP marker host carries datagrams (the bridge).
//
// A client that connects and does not send its whole request header within the handshake
// deadline is closed; nothing is answered to a client whose header does not decrypt.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/camouflage/camouflage.h"
#include "listener/bridge/bridge.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/jls/jls.h"
#include "transport/shadowtls/server.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace orvane::listener::shadowsocks {

using adapter::inbound::Additions;
namespace core = transport::shadowsocks::core;

enum class Route {
  kNone,         // "none": no encryption
  kAead,         // an AEAD method of this build's cipher table
  kSs2022,       // a 2022 method of this build
  kFallback,     // anything else: the legacy ciphers (and aliases) of the cipher table
};
Route RouteMethod(std::string_view method);

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

class UDPServer;
class UDPServer2022;

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-SHADOWSOCKS".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const config::ShadowsocksServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions,
                                               std::chrono::milliseconds handshake_timeout =
                                                   kHandshakeTimeout);
  ~Listener() override;

  // TCP listeners in listen order, then the UDP sockets.
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }
  const config::ShadowsocksServer& Record() const { return config_; }

 private:
  Listener() = default;
  config::ShadowsocksServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  std::vector<std::shared_ptr<UDPServer>> udp_;
  std::vector<std::shared_ptr<UDPServer2022>> udp2022_;
  // The UDP sockets that kcptun serves (with `kcp-tun`, in place of the TCP sockets).
  std::vector<net::PacketConnPtr> kcp_sockets_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The camouflage layer of the listener (at most one is set).
using Camouflage = camouflage::Layer;

// Serves one accepted stream: the camouflage handshake (ShadowTLS or JLS) and simple-obfs (when
// set), the cipher, the target address, then the bridge. Exposed for the fuzz target and tests.
net::Task<void> HandleConn(net::ConnPtr conn, core::CipherPtr cipher, std::string obfs_mode,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout,
                           Camouflage cam = {});

// The same for the 2022 methods: a request header that fails is drained (up to the deadline)
// before the stream is closed, so the client cannot tell how much of it was read.
net::Task<void> HandleConn2022(net::ConnPtr conn, transport::shadowsocks::ss2022::ServicePtr svc,
                               std::string obfs_mode, bridge::ListenerHandlerPtr handler,
                               Additions additions, clock::ClockPtr clock,
                               std::chrono::milliseconds handshake_timeout,
                               Camouflage cam = {});

// The datagram loop of one UDP socket, until it is closed or `closed` says so: each datagram
// (opened by the cipher wrapped around `pc`; by the 2022 service for the second form) goes to the
// tunnel with its target and a reply path back to the sender. Exposed for the fuzz target.
net::Task<void> ServeDatagrams(net::PacketConnPtr pc, constant::TunnelPtr tunnel,
                               Additions additions, std::function<bool()> closed);
net::Task<void> ServeDatagrams2022(net::PacketConnPtr pc,
                                   transport::shadowsocks::ss2022::ServicePtr svc,
                                   constant::TunnelPtr tunnel, Additions additions,
                                   clock::ClockPtr clock, std::function<bool()> closed);

struct SSURL {
  std::string listen;
  std::string method;
  std::string password;
};
// "ss://method:password@host:port": the URL's host part, user name and password.
Result<SSURL> ParseSSURL(std::string_view text);

// The method and password as the server would take them: an unknown method or an unusable key is
// refused with the reason.
Status CheckServer(const config::ShadowsocksServer& cfg);

}  // namespace orvane::listener::shadowsocks
