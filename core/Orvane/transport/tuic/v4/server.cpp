#include "transport/tuic/v4/server.h"

#include <map>

#include "constant/custom_addr.h"
#include "transport/tuic/v4/packet_conn.h"

namespace orvane::transport::tuic::v4 {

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

// Holds the inbound's writes back until the Response has gone out first.
class ResponseFirstConn final : public net::ForwardingConn {
 public:
  explicit ResponseFirstConn(net::ConnPtr c)
      : ForwardingConn(std::move(c), net::BufferPath::kOwnReadWrite) {}
  void Release() { gate_.CountDown(); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (auto s = co_await gate_.Wait(); !s) co_return Fail(s.error());
    co_return co_await next_layer().Write(b);
  }
  Status Close() override {
    gate_.CountDown();
    return next_layer().Close();
  }

 private:
  async::Latch gate_{1};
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
        auto tkn = ReadAuthenticateWithHead(*h, r);
        if (!tkn) co_return Fail(tkn.error());
        bool ok = false;
        for (const auto& t : o_->tokens) ok |= ConstantTimeEqual(t, *tkn);
        if (ok) {
          Succeed("");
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
          it->second->store(true);
          inputs_.erase(it);
        }
        co_return Ok();
      }
      default: co_return Ok();
    }
  }

  Task<Status> HandleMessage(Bytes datagram) override {
    Reader r(datagram);
    auto p = ReadPacket(r);
    if (!p) co_return Fail(p.error());
    co_return co_await ParsePacket(std::move(*p), UdpRelayMode::kNative);
  }

  Task<Status> HandleStream(std::shared_ptr<net::wrap::BufferedConn> conn) override {
    auto raw = co_await ReadHeadAndAddress(*conn, 2, true);
    if (!raw) co_return Fail(raw.error());
    Reader r(*raw);
    auto addr = ReadConnect(r);
    if (!addr) co_return Fail(addr.error());
    if (!co_await gate_.Wait()) co_return conn->Close();
    auto held = std::make_shared<ResponseFirstConn>(conn);
    auto s = o_->handle_tcp(held, addr->SocksAddr(), {});
    Bytes b;
    WriteResponse(b, s ? kResponseSucceeded : kResponseFailed);
    auto w = co_await conn->Write(b);
    held->Release();
    if (!w) {
      (void)conn->Close();
      co_return Fail(w.error());
    }
    if (!s) (void)conn->Close();
    co_return Ok();
  }

 private:
  Task<Status> ParsePacket(Packet p, UdpRelayMode mode) {
    if (!co_await gate_.Wait()) co_return Ok();
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard lk(mu_);
      auto& f = inputs_[p.assoc_id];
      if (!f) f = std::make_shared<std::atomic<bool>>(false);
      flag = f;
    }
    if (flag->load()) co_return Ok();
    PacketConnOptions po;
    po.assoc_id = p.assoc_id;
    po.conn = conn_;
    po.mode = mode;
    po.max_packet_size = o_->max_udp_relay_packet_size;
    po.write_closed = flag;
    po.clock = o_->clock;
    auto pc = std::make_shared<PacketConn>(std::move(po));
    auto target = p.addr.SocksAddr();
    auto src = constant::NewCustomAddr("tuic", gofmt::Sprintf("tuic-%s-%d", id_.String(), p.assoc_id),
                                       conn_->RemoteAddr());
    auto pkt = std::make_shared<UdpPacket>(std::move(pc), std::move(p), std::move(src),
                                           conn_->LocalAddr());
    co_return o_->handle_udp(std::move(target), std::move(pkt), {});
  }

  std::shared_ptr<const ServerOption> o_;
  utils::UUID id_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> inputs_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr conn, utils::UUID conn_id) {
  return std::make_shared<Handler>(std::move(option), std::move(conn), conn_id);
}

}  // namespace orvane::transport::tuic::v4
