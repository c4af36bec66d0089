// Keeps direct outbounds from feeding traffic back into the engine's own inbounds: open direct
// connections are registered by both their ends, and an inbound connection that is one of them
// seen from the other side (its source is the direct connection's local end and the inbound
// address it reached is the direct connection's remote end) is refused. A local end alone is not
// enough: the system reuses a local port for connections towards different destinations, so an
// unrelated client may share it. A null detector (DISABLE_LOOPBACK_DETECTOR) lets everything
// through.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/net/conn.h"
#include "component/iface/iface.h"
#include "constant/metadata.h"

namespace orvane::component::loopback {

// "reject loopback connection"
const Error& ErrReject();

class Detector {
 public:
  // Local addresses are looked up in interfaces (required).
  explicit Detector(iface::CachePtr interfaces) : interfaces_(std::move(interfaces)) {
    if (!interfaces_) throw std::invalid_argument("loopback detector: no interface cache given");
  }
  // A detector, or null when DISABLE_LOOPBACK_DETECTOR is true (read once per process).
  static std::shared_ptr<Detector> New(iface::CachePtr interfaces);
  static std::shared_ptr<Detector> NewForTest() {
    return std::make_shared<Detector>(std::make_shared<iface::Cache>(clock::System()));
  }

  // Registers a direct TCP connection; its first Close removes the entry.
  static net::ConnPtr NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c);
  static net::PacketConnPtr NewPacketConn(const std::shared_ptr<Detector>& d,
                                          net::PacketConnPtr c);
  static Status CheckConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m);
  static Status CheckPacketConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m);

  // A registered direct TCP connection: its local end and its remote end (an invalid one when
  // unknown, which matches any inbound address).
  struct StreamKey {
    netip::AddrPort local, remote;
  };
  // Takes out one registration (the entries' first Close).
  void Forget(const StreamKey& k);
  void Forget(uint16_t packet_port);

 private:
  // Local end of each open direct connection -> its remote end (an invalid one when unknown,
  // which matches any inbound address); one node per connection. Split by the local end into
  // shards with a lock each: every connection registers, is checked and leaves, on whichever
  // worker it runs, and one lock for all would make the workers wait on each other.
  struct Shard {
    std::mutex mu;
    std::multimap<netip::AddrPort, netip::AddrPort> conns;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const netip::AddrPort& local) {
    return shards_[std::hash<netip::AddrPort>{}(local) % kShards];
  }

  iface::CachePtr interfaces_;
  std::array<Shard, kShards> shards_;
  std::mutex mu_;  // for packet_ports_
  std::multiset<uint16_t> packet_ports_;
};

}  // namespace orvane::component::loopback
