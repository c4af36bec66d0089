// What the TUIC tests share (header only): an acceptor fed by the test, and inbound callbacks that
// echo.
#pragma once

#include "common/runtime/runtime.h"
#include "transport/tuic/pool.h"

namespace orvane::transport::tuic::tuictest {

class QueueAcceptor final : public Acceptor {
 public:
  QueueAcceptor() : q_(std::make_shared<async::Channel<quic::ConnectionPtr>>(16)) {}
  void Push(quic::ConnectionPtr c) { (void)q_->TrySend(std::move(c)); }
  Task<Result<quic::ConnectionPtr>> Accept() override {
    auto c = co_await q_->Receive();
    if (!c) co_return Fail(net::ErrClosed());
    co_return std::move(*c);
  }
  Status Close() override {
    q_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<async::Channel<quic::ConnectionPtr>> q_;
};

// What the inbound saw.
struct Seen {
  std::vector<std::string> tcp_targets, udp_targets, users;
};

// Echoes every TCP relay (after its target) and every UDP packet back to its sender.
inline void EchoCallbacks(ServerOption& o, std::shared_ptr<Seen> seen, net::Executor ex) {
  o.handle_tcp = [seen](net::ConnPtr c, netip::SocksAddr target,
                        adapter::inbound::Additions adds) -> Status {
    constant::Metadata m;
    adapter::inbound::ApplyAdditions(m, adds);
    seen->tcp_targets.push_back(target.String());
    seen->users.push_back(m.in_user);
    runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto n = co_await c->Read(b);
        if (!n) break;
        if (!co_await c->Write(std::span(b).first(*n))) break;
      }
      (void)c->Close();
    }, "echo");
    return Ok();
  };
  o.handle_udp = [seen, ex](netip::SocksAddr target, constant::UDPPacketPtr p,
                            adapter::inbound::Additions) -> Status {
    seen->udp_targets.push_back(target.String());
    auto from = target.UDPNetAddr();
    Bytes data(p->Data().begin(), p->Data().end());
    runtime::Spawn(ex, [p, data, from]() -> Task<void> {
      (void)co_await p->WriteBack(data, from);
    }, "echo udp");
    return Ok();
  };
}

}  // namespace orvane::transport::tuic::tuictest
