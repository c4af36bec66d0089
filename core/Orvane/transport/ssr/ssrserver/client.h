// The client stack of the plugins under test, composed as the outbound composes it (obfs, stream
// cipher, protocol with the cipher's write IV), for tests and benchmarks of the transport alone.
#pragma once

#include "common/clock/clock.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/ssrserver/server.h"

namespace orvane::transport::ssr::ssrserver {

struct ClientOptions {
  std::string host = "127.0.0.1";  // the server address as configured
  int port = 8388;
  std::string obfs_param;
  clock::ClockPtr clock = clock::System();
};

struct ClientStack {
  shadowsocks::core::CipherPtr cipher;
  obfs::ObfsPtr obfs;
  protocol::ProtocolPtr protocol;
  int overhead = 0;
};

Result<ClientStack> NewClient(const Config& cfg, const ClientOptions& opt = {});
// The protocol layer over obfs and cipher on a raw connection; nothing is sent yet.
Result<net::ConnPtr> WrapStream(const ClientStack& s, net::ConnPtr raw);
net::PacketConnPtr WrapPacket(const ClientStack& s, net::PacketConnPtr raw);

}  // namespace orvane::transport::ssr::ssrserver
