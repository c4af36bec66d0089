// Echo requests from the adapter to outside addresses, sent DIRECT through the system's
// unprivileged ICMP datagram sockets (SOCK_DGRAM with IPPROTO_ICMP or IPPROTO_ICMPV6; on Linux
// the group must be within net.ipv4.ping_group_range). One socket per flow of (client,
// destination, identifier); the system picks the identifier on the wire, and replies go back to
// the client under the client's own. A flow idle for the time-out closes its socket; a later
// request opens a new one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <tuple>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace orvane::listener::tun {

class PingForwarder : public std::enable_shared_from_this<PingForwarder> {
 public:
  // An echo reply for the client `to`, from the address it pinged.
  using ReplyFn = std::function<void(const netip::Addr& from, const netip::Addr& to, uint16_t id,
                                     uint16_t seq, std::span<const uint8_t> data)>;
  // Applied to each new socket before it sends (interface binding, routing mark).
  using ControlFn = std::function<Status(int fd, const netip::Addr& dst)>;

  PingForwarder(net::Executor ex, clock::ClockPtr clock, clock::Duration timeout, ControlFn control,
                ReplyFn reply);
  ~PingForwarder();

  // Opens the flow's socket, if it has none; the system's error when it cannot.
  Status Open(const netip::Addr& src, const netip::Addr& dst, uint16_t id);
  // Sends one request of the flow (reopening its socket after an idle close); on the executor.
  void Send(const netip::Addr& src, const netip::Addr& dst, uint16_t id, uint16_t seq,
            std::span<const uint8_t> data);
  // Closes every socket; later requests are dropped.
  void Close();
  size_t Flows() const { return flows_.size(); }

 private:
  struct Flow;
  using Key = std::tuple<netip::Addr, netip::Addr, uint16_t>;
  net::Task<void> Receive(std::shared_ptr<Flow> f);
  void Expire(const Key& k, const std::shared_ptr<Flow>& f);

  net::Executor ex_;
  clock::ClockPtr clock_;
  clock::Duration timeout_;
  ControlFn control_;
  ReplyFn reply_;
  std::map<Key, std::shared_ptr<Flow>> flows_;
  bool closed_ = false;
};

}  // namespace orvane::listener::tun
