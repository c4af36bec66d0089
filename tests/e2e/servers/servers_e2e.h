// Shared pieces of the server-inbound tests: a blocking SOCKS5 client (connect and UDP associate)
// for talking to a peer's local proxy port, and a server started on a port that is free for TCP
// and UDP alike.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/listener/listener_e2e.h"

namespace velora::e2e::servers {

using namespace orvane;
using listen::Client;
using listen::Udp;

inline std::vector<uint8_t> V4Addr(int port) {
  return {1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port & 0xff)};
}

// SOCKS5 CONNECT to 127.0.0.1:port through a local proxy; false when the proxy refused.
inline bool SocksConnect(Client& c, int port) {
  if (!c.Connected() || !c.Send(std::string("\x05\x01\x00", 3))) return false;
  if (c.ReadUntil("", 2) != std::string("\x05\x00", 2)) return false;
  std::vector<uint8_t> req = {5, 1, 0};
  auto a = V4Addr(port);
  req.insert(req.end(), a.begin(), a.end());
  if (!c.Send(req)) return false;
  auto reply = c.ReadUntil("", 10);
  return reply.size() == 10 && reply[1] == 0;
}

// SOCKS5 UDP ASSOCIATE: the relay port the proxy answered with (0 on failure).
inline int SocksAssociate(Client& c) {
  if (!c.Connected() || !c.Send(std::string("\x05\x01\x00", 3))) return 0;
  if (c.ReadUntil("", 2) != std::string("\x05\x00", 2)) return 0;
  if (!c.Send(std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) return 0;
  auto reply = c.ReadUntil("", 10);
  if (reply.size() != 10 || reply[1] != 0) return 0;
  return (uint8_t(reply[8]) << 8) | uint8_t(reply[9]);
}

// One datagram to 127.0.0.1:target through a SOCKS5 relay; the payload of the answer.
inline std::string SocksUdpRoundTrip(Udp& u, int relay, int target, const std::string& payload) {
  std::vector<uint8_t> d = {0, 0, 0};
  auto a = V4Addr(target);
  d.insert(d.end(), a.begin(), a.end());
  d.insert(d.end(), payload.begin(), payload.end());
  // The first datagram may race the relay's own session set-up: a few tries.
  for (int i = 0; i < 5; ++i) {
    u.SendTo(relay, d);
    auto r = u.Recv(4000);
    if (r.size() >= 10) return std::string(r.begin() + 10, r.end());
  }
  return {};
}

// Runs open on ports free for TCP and UDP until it succeeds; the port it got (0: none).
inline int OnFreePort(const std::function<bool(int)>& open) {
  for (int i = 0; i < 10; ++i) {
    int p = FreePort(Listen::kTcpAndUdp);
    if (p && open(p)) return p;
  }
  return 0;
}

// The requests the core has reported so far, each as "<type> <inbound name> <inbound user>".
inline std::set<std::string> RequestHops(testing::CoreDriver& d) {
  std::set<std::string> seen;
  for (const auto& b : d.Batches()) {
    for (const auto& e : b) {
      if (e.as_object().at("type") != boost::json::value("request")) continue;
      const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
      seen.insert(std::string(m.at("type").as_string()) + " " +
                  std::string(m.at("inboundName").as_string()) + " " +
                  std::string(m.at("inboundUser").as_string()));
    }
  }
  return seen;
}

}  // namespace velora::e2e::servers
