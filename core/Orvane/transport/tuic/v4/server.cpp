/*
 * Serves one v4 connection: unidirectional streams bring Authenticate, Packet and Dissociate,
 * datagrams bring Packet, and the remaining streams bring Connect. Authenticate settles the
 * outcome through Succeed or Reject, and relays wait on gate_ before they reach the inbound's
 * callbacks, so a command that overtakes the token is parked, not refused. A TCP relay gets a
 * wrapped connection whose writes wait for the Response, and each UDP packet gets its own
 * PacketConn for the answer.
 */
#include "transport/tuic/v4/server.h"

#include <variant>

#include "transport/tuic/types/server_handler.h"
#include "transport/tuic/v4/packet_conn.h"

namespace orvane::transport::tuic::v4 {

namespace {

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
    // Opens the gate before closing; a Write still waiting for the Response would otherwise stay
    // parked until Release.
    gate_.CountDown();
    return next_layer().Close();
  }

 private:
  async::Latch gate_{1};
};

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
        auto tkn = ReadAuthenticateWithHead(*h, r);
        if (!tkn) co_return Fail(tkn.error());
        bool ok = false;
        // Goes through the whole list without stopping at a match, so the time taken does not tell
        // which token fitted. With no tokens configured, ok stays false and the client is
        // rejected.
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
        assocs_.Dissociate(*id);
        co_return Ok();
      }
      default: co_return Ok();
    }
  }

  Task<Status> HandleMessage(Bytes datagram) override {
    Reader r(datagram);
    // ReadPacket checks the type, so a datagram with any other command ends in an error here.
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
    // The address is parsed before this wait, so a malformed Connect fails at once, whatever the
    // outcome of authentication.
    if (!co_await gate_.Wait()) co_return conn->Close();
    auto held = std::make_shared<ResponseFirstConn>(conn);
    // The inbound is called before the Response is sent because its status chooses the Response
    // byte. It may start writing straight away, which is why it gets held and not conn.
    auto s = o_->handle_tcp(held, addr->SocksAddr(), {});
    Bytes b;
    WriteResponse(b, s ? kResponseSucceeded : kResponseFailed);
    // Written to conn directly: a write through held would wait for the Release that only comes
    // after it.
    auto w = co_await conn->Write(b);
    // Done even when the Response failed to go out, so that a waiting writer wakes up.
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
    auto in = assocs_.Find(p.assoc_id, [] { return nullptr; });
    if (in.write_closed->load()) co_return Ok();
    // PacketConns of one association share write_closed, so setting the flag reaches those already
    // given out.
    auto pc = std::make_shared<PacketConn>(ServerAssociation(
        p.assoc_id, mode, o_->max_udp_relay_packet_size, in.write_closed, o_->clock));
    co_return Deliver(o_->handle_udp, std::move(pc), p.assoc_id, p.addr, std::move(p.data), {});
  }

  std::shared_ptr<const ServerOption> o_;
  // No state of its own beside the Dissociate's flag.
  ServerAssociations<std::monostate> assocs_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr conn, utils::UUID conn_id) {
  return std::make_shared<Handler>(std::move(option), std::move(conn), conn_id);
}

}  // namespace orvane::transport::tuic::v4
