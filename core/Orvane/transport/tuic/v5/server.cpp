/*
 * Serves one v5 connection. Authenticate arrives on a unidirectional stream and settles gate_,
 * which Connect and Packet wait on and which afterwards supplies the user passed to the inbound.
 * Packets from streams and datagrams meet in ParsePacket, where the association's Defragger
 * collects fragments, and only a whole packet reaches the inbound, together with a new PacketConn
 * for the answer.
 */
#include "transport/tuic/v5/server.h"

#include "transport/tuic/types/server_handler.h"
#include "transport/tuic/v5/packet_conn.h"

namespace orvane::transport::tuic::v5 {

namespace {

class Handler final : public AuthServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> o, quic::ConnectionPtr conn, utils::UUID id)
      : AuthServerHandler(std::move(conn), id), o_(std::move(o)) {}

  Task<Status> HandleUniStream(Bytes data) override {
    Reader r(data);
    auto h = ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    switch (static_cast<CommandType>(h->type)) {
      case CommandType::kAuthenticate: {
        auto a = ReadAuthenticateWithHead(*h, r);
        if (!a) co_return Fail(a.error());
        auto it = o_->users.find(a->uuid);
        if (it == o_->users.end()) {
          // An unknown UUID is a finished refusal and not a malformed command, so the outcome goes
          // through Reject and the status is Ok.
          Reject();
          co_return Ok();
        }
        utils::UUID u{a->uuid};
        // Computed from this connection and the stored password, so a token exported on another
        // connection does not match.
        auto token = GenToken(*conn_, u, it->second);
        if (!token) co_return Fail(token.error());
        if (ConstantTimeEqual(*token, a->token)) {
          // The UUID text becomes the name that gate_.User() gives to later relays.
          Succeed(u.String());
        } else {
          Reject();
        }
        co_return Ok();
      }
      case CommandType::kPacket: {
        auto p = ReadPacketWithHead(*h, r);
        if (!p) co_return Fail(p.error());
        // The mode records how the packet came in, and PacketConn::Write sends the answer the same
        // way.
        co_return co_await ParsePacket(std::move(*p), UdpRelayMode::kQuic);
      }
      case CommandType::kDissociate: {
        auto id = ReadDissociateWithHead(*h, r);
        if (!id) co_return Fail(id.error());
        assocs_.Dissociate(*id);
        co_return Ok();
      }
      default: co_return Ok();
    }
  }

  Task<Status> HandleMessage(Bytes datagram) override {
    Reader r(datagram);
    auto h = ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    if (h->type == static_cast<uint8_t>(CommandType::kPacket)) {
      auto p = ReadPacketWithHead(*h, r);
      if (!p) co_return Fail(p.error());
      co_return co_await ParsePacket(std::move(*p), UdpRelayMode::kNative);
    }
    // Other commands in a datagram, such as Heartbeat, are accepted and ignored.
    co_return Ok();
  }

  Task<Status> HandleStream(std::shared_ptr<net::wrap::BufferedConn> conn) override {
    auto raw = co_await ReadHeadAndAddress(*conn, 2, false);
    if (!raw) co_return Fail(raw.error());
    Reader r(*raw);
    auto h = ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    auto addr = ReadConnectWithHead(*h, r);
    if (!addr) co_return Fail(addr.error());
    if (!co_await gate_.Wait()) co_return conn->Close();
    // Version 5 has no Response, so the inbound gets conn itself and may write at once. The user
    // is read only after the wait above, when the outcome is known.
    auto s = o_->handle_tcp(conn, addr->SocksAddr(), {adapter::inbound::WithInUser(gate_.User())});
    if (!s) (void)conn->Close();
    co_return s;
  }

 private:
  Task<Status> ParsePacket(Packet p, UdpRelayMode mode) {
    if (!co_await gate_.Wait()) co_return Ok();
    // The first packet of an association creates its Defragger and later ones get the same one
    // back; with a new one each time, fragments would never meet.
    auto in = assocs_.Find(p.assoc_id, [this] {
      return std::make_shared<Defragger>(clock::Require(o_->clock, "tuic server"));
    });
    // Checked before Feed, so fragments of a closed association are not stored.
    if (in.write_closed->load()) co_return Ok();
    auto whole = in.state->Feed(std::move(p));
    // Either fragments are still missing or this one was dropped; neither is an error.
    if (!whole) co_return Ok();
    auto pc = std::make_shared<PacketConn>(ServerAssociation(
        whole->assoc_id, mode, o_->max_udp_relay_packet_size, in.write_closed, o_->clock));
    co_return Deliver(o_->handle_udp, std::move(pc), whole->assoc_id, whole->addr,
                      std::move(whole->data), {adapter::inbound::WithInUser(gate_.User())});
  }

  std::shared_ptr<const ServerOption> o_;
  // Each association reassembles its own fragments.
  ServerAssociations<Defragger> assocs_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr conn, utils::UUID conn_id) {
  return std::make_shared<Handler>(std::move(option), std::move(conn), conn_id);
}

}  // namespace orvane::transport::tuic::v5
