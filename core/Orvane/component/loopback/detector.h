// Keeps direct outbounds from feeding traffic back into the engine's own inbounds: the local
// addresses of open direct connections are registered, and an inbound connection whose source is
// one of them is refused. A null detector (DISABLE_LOOPBACK_DETECTOR) lets everything through.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "common/net/conn.h"
#include "constant/metadata.h"

namespace orvane::component::loopback {

// "reject loopback connection"
const Error& ErrReject();

class Detector {
 public:
  // A detector, or null when DISABLE_LOOPBACK_DETECTOR is true (read once per process).
  static std::shared_ptr<Detector> New();
  static std::shared_ptr<Detector> NewForTest() { return std::make_shared<Detector>(); }

  // Registers a direct TCP connection; its first Close removes the entry.
  static net::ConnPtr NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c);
  static net::PacketConnPtr NewPacketConn(const std::shared_ptr<Detector>& d,
                                          net::PacketConnPtr c);
  static Status CheckConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m);
  static Status CheckPacketConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m);

 private:
  std::mutex mu_;
  std::set<netip::AddrPort> conns_;
  std::multiset<uint16_t> packet_ports_;
};

}  // namespace orvane::component::loopback
