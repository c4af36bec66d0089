#include "transport/tuic/v4/client.h"

#include <openssl/rand.h>

#include "transport/tuic/v4/packet_conn.h"

namespace orvane::transport::tuic::v4 {

const Error& ErrConnectFailed() {
  static const Error e = Error::New("connect failed");
  return e;
}

namespace {

// Reads and checks the server's Response at the front of c.
Task<Status> CheckResponse(std::shared_ptr<net::wrap::BufferedConn> c, clock::Duration timeout,
                           clock::ClockPtr clock) {
  if (timeout > clock::Duration::zero()) (void)c->SetReadDeadline(clock->Now() + timeout);
  auto p = co_await c->Peek(3);
  if (!p) {
    (void)c->Close();
    co_return Fail(Is(p.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : p.error());
  }
  Reader r(*p);
  auto rep = ReadResponse(r);
  (void)co_await c->Discard(3);
  if (!rep) {
    (void)c->Close();
    co_return Fail(rep.error());
  }
  if (*rep == kResponseFailed) {
    (void)c->Close();
    co_return Fail(ErrConnectFailed());
  }
  (void)c->SetReadDeadline(net::TimePoint{});
  co_return Ok();
}

class ClientImpl final : public ClientBase {
 public:
  ClientImpl(ClientOption o, bool udp, DialFunc dial)
      : ClientBase(BaseOptionsOf(o, udp), std::move(dial)), o_(std::move(o)) {
    o_.clock = clock::Require(o_.clock, "tuic client");
  }

 protected:
  Result<Bytes> AuthCommand(const quic::Connection&) override {
    Bytes b;
    WriteAuthenticate(b, o_.token);
    return b;
  }
  void WriteConnect(Bytes& b, const Address& addr) override { v4::WriteConnect(b, addr); }
  Task<Result<net::ConnPtr>> AfterConnect(std::shared_ptr<StreamConn> s) override {
    auto buffered = std::make_shared<net::wrap::BufferedConn>(std::move(s));
    auto timeout = o_.request_timeout;
    auto clk = o_.clock;
    if (o_.fast_open) {
      co_return net::ConnPtr(std::make_shared<net::wrap::EarlyConn>(
          buffered, [buffered, timeout, clk]() { return CheckResponse(buffered, timeout, clk); }));
    }
    auto st = co_await CheckResponse(buffered, timeout, clk);
    if (!st) co_return Fail(st.error());
    co_return net::ConnPtr(buffered);
  }
  std::optional<uint32_t> PacketAssocId(std::span<const uint8_t> b) override {
    Reader r(b);
    auto p = ReadPacket(r);
    if (!p) return std::nullopt;
    return p->assoc_id;
  }
  uint32_t DrawAssocId() override {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return static_cast<uint32_t>(v >> 32);
  }
  net::PacketConnPtr NewAssociation(AssociationOptions o) override {
    return std::make_shared<PacketConn>(std::move(o));
  }
  bool RunsDatagramLoop() const override {
    return Options().udp && o_.udp_relay_mode == UdpRelayMode::kNative;
  }

 private:
  ClientOption o_;
};

}  // namespace

std::shared_ptr<ClientHandle> NewClient(const ClientOption& option, bool udp, DialFunc dial) {
  return std::make_shared<ClientHandle>(std::make_shared<ClientImpl>(option, udp, std::move(dial)),
                                        "TuicV4");
}

}  // namespace orvane::transport::tuic::v4
