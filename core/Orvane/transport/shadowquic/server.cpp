#include "transport/shadowquic/server.h"

#include <cstdio>

#include "common/runtime/runtime.h"
#include "transport/shadowquic/executor.h"

namespace orvane::transport::shadowquic {

namespace {

// The source address of one association's packets in the engine.
class AssociationAddr final : public netip::NetAddr {
 public:
  AssociationAddr(const void* identity, net::NetAddrPtr raw) : raw_(std::move(raw)) {
    char b[48];
    std::snprintf(b, sizeof b, "shadowquic-%p", identity);
    text_ = b;
  }
  std::string Network() const override { return "shadowquic"; }
  std::string String() const override { return text_; }
  net::NetAddrPtr RawAddr() const override { return raw_; }

 private:
  std::string text_;
  net::NetAddrPtr raw_;
};

}  // namespace

Task<Result<size_t>> ServerUDPPacket::WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) {
  if (!addr) co_return Fail(ErrInvalidAddress());
  co_return co_await assoc_->WriteTo(b, *addr);
}

ConnStats ShadowQUICConnStats(const quic::Connection& c) {
  const auto s = c.Stats();
  ConnStats out;
  out.lost = s.packets_lost;
  out.sent = s.packets_sent;
  out.mtu = static_cast<uint16_t>(std::min<uint64_t>(s.path_mtu, 65535));
  const auto rtt = s.smoothed_rtt.count() != 0 ? s.smoothed_rtt : s.latest_rtt;
  out.rtt_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count()) / 1000000.0;
  return out;
}

Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<const ServerOption> option, net::PacketConnPtr pc) {
  if (!option || !option->quic_options) return Fail("shadowquic: server without QUIC settings");
  auto s = std::shared_ptr<Server>(new Server(std::move(option), std::move(pc)));
  s->listener_ = quic::endpoint::Listen(s->pc_, s->option_->quic_options, nullptr, s->option_->jls_upstream);
  return s;
}

Status Server::Close() {
  if (listener_) return listener_->Close();
  return Ok();
}

Task<Status> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return Fail(c.error());
    auto conn = *c;
    auto ex = conn->GetExecutor();
    runtime::Spawn(
        ex, [self, conn] { return self->ServeConnection(conn); }, "shadowquic connection");
  }
}

std::shared_ptr<Server> Server::ForConnections(std::shared_ptr<const ServerOption> option) {
  return std::shared_ptr<Server>(new Server(std::move(option), nullptr));
}

Task<void> Server::ServeConnection(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  SetCongestionController(*conn, option_->congestion_controller, option_->brutal.cwnd, option_->brutal.bbr_profile);
  auto st = ConnState::New(conn);
  co_await HandleConnection(st);
}

Task<void> Server::HandleConnection(ConnStatePtr st) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await context::Run(st->Ctx(), st->Conn()->AcceptStream());
    if (!s) break;
    runtime::Spawn(
        st->GetExecutor(), [self, st, s = std::move(*s)] { return self->HandleStream(st, s); },
        "shadowquic stream");
  }
  st->Cancel();
}

Task<void> Server::HandleStream(ConnStatePtr st, quic::StreamPtr s) {
  auto conn = std::make_shared<StreamConn>(s, st->Conn()->LocalAddr(), st->Conn()->RemoteAddr());
  auto cmd = co_await ReadCommand(*conn);
  if (!cmd) {
    (void)conn->Close();
    co_return;
  }
  const std::string user = st->Conn()->State().jls_user;
  switch (*cmd) {
    case kCommandTCPConnect: {
      auto addr = co_await ReadRequestAddr(*conn);
      if (!addr || !option_->handle_tcp) {
        (void)conn->Close();
        co_return;
      }
      if (auto h = option_->handle_tcp(conn, std::move(*addr), user); !h) (void)conn->Close();
      co_return;
    }
    case kCommandUDPDatagram:
    case kCommandUDPStream: {
      auto addr = co_await ReadRequestAddr(*conn);  // read and ignored
      if (!addr || !option_->handle_udp) {
        (void)conn->Close();
        co_return;
      }
      auto assoc = Association::New(st, s, *cmd == kCommandUDPStream ? UdpMode::kStream : UdpMode::kDatagram,
                                    option_->clock);
      auto self = shared_from_this();
      runtime::Spawn(
          st->GetExecutor(), [self, assoc, user] { return self->HandleAssociation(assoc, user); },
          "shadowquic association");
      co_return;
    }
    case kCommandExtension:
      co_await HandleExtension(st, conn);
      co_return;
    default:
      (void)conn->Close();
  }
}

Task<void> Server::HandleExtension(ConnStatePtr st, std::shared_ptr<StreamConn> conn) {
  auto op = co_await ReadExtensionOpcode(*conn);
  if (op) {
    if (*op == kExtensionOpcodeConnStats || *op == 2) {
      auto sub = co_await ReadExtensionSubcommand(*conn);
      if (sub) {
        if (*op == kExtensionOpcodeConnStats && *sub == 0) {
          const auto cs = ShadowQUICConnStats(*st->Conn());
          (void)co_await WriteExtensionConnStatsResult(*conn, cs.lost, cs.sent, cs.mtu, cs.rtt_ms);
        } else {
          (void)co_await WriteExtensionErrorResult(*conn, 0, "");
        }
      }
    } else if (*op == kExtensionOpcodeBrutal) {
      auto c = co_await ReadBrutalNegotiationRequest(*conn);
      if (c) {
        auto fell_back = ConfigureBrutalCongestion(*st->Conn(), option_->brutal, *c);
        if (fell_back) {
          (void)co_await WriteBrutalNegotiationResponse(*conn, option_->brutal.receive_bps, *fell_back);
        }
      }
    } else {
      (void)co_await WriteExtensionErrorResult(*conn, 0, "");
    }
  }
  // The answer goes out before the stream ends.
  (void)co_await conn->Stream()->CloseWrite();
  (void)conn->Close();
}

Task<void> Server::HandleAssociation(AssociationPtr assoc, std::string user) {
  auto source = std::make_shared<AssociationAddr>(assoc.get(), assoc->Parent()->Conn()->RemoteAddr());
  for (;;) {
    auto p = co_await assoc->Next();
    if (!p) co_return;
    Addr target = p->socks;
    auto packet = std::make_shared<ServerUDPPacket>(assoc, std::move(*p), source);
    option_->handle_udp(std::move(target), std::move(packet), user);
  }
}

}  // namespace orvane::transport::shadowquic
