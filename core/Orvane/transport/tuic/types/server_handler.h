// The part of a server handler that both versions share: the authentication outcome of one
// accepted connection that every relay waits for, the UDP associations the client opened (with
// the flag its Dissociate sets and the version's own state of each), and the handing of one whole
// received UDP packet to the inbound with the association to answer on.
#pragma once

#include <map>
#include <mutex>

#include "common/utils/uuid.h"
#include "transport/tuic/types/association.h"

namespace orvane::transport::tuic {

class AuthServerHandler : public ServerHandler {
 public:
  AuthServerHandler(quic::ConnectionPtr conn, utils::UUID id) : conn_(std::move(conn)), id_(id) {}
  bool AuthOk() const override { return gate_.Ok(); }
  void HandleTimeout() override {
    if (gate_.Decide(false)) {
      (void)conn_->CloseWithError(kErrorCodeAuthenticationTimeout, "AuthenticationTimeout");
    }
  }
  void Refuse() override { gate_.Decide(false); }

 protected:
  void Succeed(std::string user) { gate_.Decide(true, std::move(user)); }
  void Reject() {
    if (gate_.Decide(false)) {
      (void)conn_->CloseWithError(kErrorCodeAuthenticationFailed, "AuthenticationFailed");
    }
  }
  // The server side of association assoc_id, answering the way its packet came (mode).
  AssociationOptions ServerAssociation(uint32_t assoc_id, UdpRelayMode mode, size_t max_packet_size,
                                       std::shared_ptr<std::atomic<bool>> write_closed,
                                       clock::ClockPtr clock) const;
  // Hands one whole packet of association assoc_id (data for addr) to handle_udp; its answers
  // go back through pc, from the source "tuic-<connection id>-<assoc_id>".
  Status Deliver(const HandleUdpFn& handle_udp, net::PacketConnPtr pc, uint32_t assoc_id,
                 const Address& addr, Bytes data, adapter::inbound::Additions additions) const;

  AuthGate gate_;
  quic::ConnectionPtr conn_;
  utils::UUID id_;
};

// The associations of one connection by id, each with the flag that ends its writes once the
// client dissociated it and the version's state (made with its first packet).
template <class State>
class ServerAssociations {
 public:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<State> state;
  };
  // Id's entry; a new one gets the state make() gives.
  template <class Make>
  Entry Find(uint32_t id, Make make) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) it = entries_.emplace(id, Entry{.state = make()}).first;
    return it->second;
  }
  // The client's Dissociate: writes on id end, and a later packet starts it afresh.
  void Dissociate(uint32_t id) {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.write_closed->store(true);
      entries_.erase(it);
    }
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, Entry> entries_;
};

}  // namespace orvane::transport::tuic
