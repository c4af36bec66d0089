// The ShadowQUIC server reads everything a client sends over its QUIC connection: the command and
// target at the head of each bidirectional stream (TCP relays, UDP associations over streams,
// the extension with its Brutal negotiation and statistics), the association records of
// unidirectional streams and the datagrams of associations by id. A client plays the input's
// script (fuzz/quicservers/script.h) against the server's handling of one connection over
// in-memory QUIC; its own steps are 4: a real client's TCP relay to 127.0.0.1:53 with a few bytes,
// 5: a real client's UDP association (over datagrams) with one packet, 6: the same over streams.
// The server echoes relayed streams and packets back.
// Checks: every task ends once the connection closes; nothing crashes.
#include <cstdint>
#include <cstdlib>

#include "fuzz/quicservers/script.h"
#include "transport/shadowquic/client.h"
#include "transport/shadowquic/server.h"

using namespace orvane;
namespace quic = orvane::transport::quic;
using namespace orvane::transport::shadowquic;

namespace {

constant::Metadata To(uint16_t port, bool udp) {
  constant::Metadata m;
  m.host = "127.0.0.1";
  m.dst_ip = netip::MustParseAddr("127.0.0.1");
  m.dst_port = port;
  if (udp) m.net_work = constant::NetWork::kUDP;
  return m;
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto script = fuzzing::ReadScript({data, size});
  fuzzing::FuzzIo io;
  auto ex = net::Executor(io.get_executor());
  auto pair = fuzzing::FuzzQuicPair(ex, 1200);
  quic::ConnectionPtr client = pair.first, server = pair.second;
  auto o = std::make_shared<ServerOption>();
  o->clock = clock::System();
  o->congestion_controller = "bbr";
  o->handle_tcp = [](net::ConnPtr c, Addr, std::string) -> Status {
    runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto n = co_await c->Read(b);
        if (!n) break;
        if (!co_await c->Write(std::span(b).first(*n))) break;
      }
      (void)c->Close();
    }, "echo");
    return Ok();
  };
  o->handle_udp = [ex](Addr target, ServerUDPPacketPtr p, std::string) {
    auto from = target.UDPNetAddr();
    Bytes d(p->Data().begin(), p->Data().end());
    runtime::Spawn(ex, [p, d, from]() -> Task<void> {
      (void)co_await p->WriteBack(d, from);
      p->Drop();
    }, "echo udp");
  };
  auto srv = Server::ForConnections(o);
  runtime::Spawn(ex, [srv, server] { return srv->ServeConnection(server); }, "serve");
  std::shared_ptr<Client> cl[2];
  for (int i = 0; i < 2; ++i) {
    ClientOption co;
    co.udp_over_stream = i == 1;
    co.clock = clock::System();
    co.congestion_controller = "cubic";
    co.receive_bps = 100000;
    co.dial = [c = client](const context::Context&) -> Task<Result<quic::ConnectionPtr>> {
      co_return quic::ConnectionPtr(c);
    };
    cl[i] = std::make_shared<Client>(std::move(co));
  }
  runtime::Spawn(ex, [c = client, cl, script = std::move(script)]() -> Task<void> {
    std::vector<net::ConnPtr> keep;
    std::vector<net::PacketConnPtr> keep_pc;
    // Named first: a coroutine parameter made from a temporary lambda is released twice by
    // g++ 12.
    fuzzing::OwnSteps own = [&](uint8_t op) -> Task<void> {
      const uint8_t hello[] = {'h', 'i'};
      // A dial waits for stream credit at most this long (the script keeps its relays open).
      auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(50));
      struct Cancel {
        context::CancelFunc f;
        ~Cancel() { f(); }
      } done{cancel};
      if (op % 16 == 4) {
        auto s = co_await cl[0]->DialContext(ctx, To(53, false));
        if (!s) co_return;
        (void)co_await (*s)->Write(hello);
        keep.push_back(*s);
      } else if (op % 16 <= 6) {
        auto pc = co_await cl[op % 16 == 6]->ListenPacket(ctx, To(53, true));
        if (!pc) co_return;
        auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:53"));
        (void)co_await (*pc)->WriteTo(hello, *to);
        keep_pc.push_back(*pc);
      }
    };
    co_await fuzzing::PlayScript(c, script, own);
    for (auto& s : keep) (void)s->Close();
    for (auto& p : keep_pc) (void)p->Close();
    for (auto& x : cl) (void)x->CloseNow();
  });
  io.run();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
