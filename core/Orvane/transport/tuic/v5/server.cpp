#include "transport/tuic/v5/server.h"

#include "constant/custom_addr.h"
#include "transport/tuic/v5/packet_conn.h"

namespace orvane::transport::tuic::v5 {

namespace {

class UdpPacket final : public constant::UDPPacket {
 public:
  UdpPacket(std::shared_ptr<PacketConn> pc, Packet p, net::NetAddrPtr raddr, net::NetAddrPtr in)
      : pc_(std::move(pc)), p_(std::move(p)), raddr_(std::move(raddr)), in_(std::move(in)) {}
  std::span<const uint8_t> Data() const override { return p_.data; }
  void Drop() override { Bytes().swap(p_.data); }
  net::NetAddrPtr LocalAddr() const override { return raddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) override {
    if (!addr) co_return Fail("tuic: reply without a source address");
    co_return co_await pc_->WriteTo(b, *addr);
  }
  net::NetAddrPtr InAddr() const override { return in_; }

 private:
  std::shared_ptr<PacketConn> pc_;
  Packet p_;
  net::NetAddrPtr raddr_, in_;
};

class Handler final : public AuthServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> o, quic::ConnectionPtr conn, utils::UUID id)
      : AuthServerHandler(std::move(conn)), o_(std::move(o)), id_(id) {}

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
          Reject();
          co_return Ok();
        }
        utils::UUID u{a->uuid};
        auto token = GenToken(*conn_, u, it->second);
        if (!token) co_return Fail(token.error());
        if (ConstantTimeEqual(*token, a->token)) {
          Succeed(u.String());
        } else {
          Reject();
        }
        co_return Ok();
      }
      case CommandType::kPacket: {
        auto p = ReadPacketWithHead(*h, r);
        if (!p) co_return Fail(p.error());
        co_return co_await ParsePacket(std::move(*p), UdpRelayMode::kQuic);
      }
      case CommandType::kDissociate: {
        auto id = ReadDissociateWithHead(*h, r);
        if (!id) co_return Fail(id.error());
        std::lock_guard lk(mu_);
        if (auto it = inputs_.find(*id); it != inputs_.end()) {
          it->second.write_closed->store(true);
          inputs_.erase(it);
        }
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
    auto s = o_->handle_tcp(conn, addr->SocksAddr(), {adapter::inbound::WithInUser(gate_.User())});
    if (!s) (void)conn->Close();
    co_return s;
  }

 private:
  struct Input {
    std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Defragger> defrag;
  };

  Task<Status> ParsePacket(Packet p, UdpRelayMode mode) {
    if (!co_await gate_.Wait()) co_return Ok();
    Input in;
    {
      std::lock_guard lk(mu_);
      auto it = inputs_.find(p.assoc_id);
      if (it == inputs_.end()) {
        Input fresh;
        fresh.defrag = std::make_shared<Defragger>(clock::Require(o_->clock, "tuic server"));
        it = inputs_.emplace(p.assoc_id, std::move(fresh)).first;
      }
      in = it->second;
    }
    if (in.write_closed->load()) co_return Ok();
    auto whole = in.defrag->Feed(std::move(p));
    if (!whole) co_return Ok();
    PacketConnOptions po;
    po.assoc_id = whole->assoc_id;
    po.conn = conn_;
    po.mode = mode;
    po.max_packet_size = o_->max_udp_relay_packet_size;
    po.write_closed = in.write_closed;
    po.clock = o_->clock;
    auto pc = std::make_shared<PacketConn>(std::move(po));
    auto target = whole->addr.SocksAddr();
    auto src = constant::NewCustomAddr(
        "tuic", gofmt::Sprintf("tuic-%s-%d", id_.String(), whole->assoc_id), conn_->RemoteAddr());
    auto pkt = std::make_shared<UdpPacket>(std::move(pc), std::move(*whole), std::move(src),
                                           conn_->LocalAddr());
    co_return o_->handle_udp(std::move(target), std::move(pkt),
                             {adapter::inbound::WithInUser(gate_.User())});
  }

  std::shared_ptr<const ServerOption> o_;
  utils::UUID id_;
  std::mutex mu_;
  std::map<uint16_t, Input> inputs_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr conn, utils::UUID conn_id) {
  return std::make_shared<Handler>(std::move(option), std::move(conn), conn_id);
}

}  // namespace orvane::transport::tuic::v5
