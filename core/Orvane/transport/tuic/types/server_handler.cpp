#include "transport/tuic/types/server_handler.h"

#include "constant/custom_addr.h"

namespace orvane::transport::tuic {

AssociationOptions AuthServerHandler::ServerAssociation(
    uint32_t assoc_id, UdpRelayMode mode, size_t max_packet_size,
    std::shared_ptr<std::atomic<bool>> write_closed, clock::ClockPtr clock) const {
  AssociationOptions o;
  o.assoc_id = assoc_id;
  o.conn = conn_;
  o.mode = mode;
  o.max_packet_size = max_packet_size;
  o.write_closed = std::move(write_closed);
  o.clock = std::move(clock);
  return o;
}

Status AuthServerHandler::Deliver(const HandleUdpFn& handle_udp, net::PacketConnPtr pc,
                                  uint32_t assoc_id, const Address& addr, Bytes data,
                                  adapter::inbound::Additions additions) const {
  auto src = constant::NewCustomAddr("tuic", gofmt::Sprintf("tuic-%s-%d", id_.String(), assoc_id),
                                     conn_->RemoteAddr());
  auto pkt = std::make_shared<AssociationPacket>(std::move(pc), std::move(data), std::move(src),
                                                 conn_->LocalAddr());
  return handle_udp(addr.SocksAddr(), std::move(pkt), std::move(additions));
}

}  // namespace orvane::transport::tuic
