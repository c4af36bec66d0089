// The Hysteria 2 server reads everything a client sends over its QUIC connection: the first
// varint of each stream (a proxy request, or HTTP/3 with the bytes put back), the HTTP/3
// authentication request (its password, bandwidth header and everything else answered 404), the
// TCP requests of an authenticated client and its UDP messages with their fragments. A client
// plays the input's script (fuzz/quicservers/script.h) against the server's handler of one
// connection over in-memory QUIC; its own steps are 4: the authentication request with the right
// password (through a real HTTP/3 client), 5: one with a wrong one, 6: a well-formed TCP request
// followed by a moment of echo. The server echoes relayed streams and datagrams back.
// Checks: every task ends once the connection closes; nothing crashes.
#include <cstdint>
#include <cstdlib>

#include "fuzz/quicservers/script.h"
#include "transport/http3/conn.h"
#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/server.h"

using namespace orvane;
namespace quic = orvane::transport::quic;
using namespace orvane::transport::hysteria2;
namespace http3 = orvane::transport::http3;

namespace {

void Echo(net::ConnPtr c) {
  runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      if (!co_await c->Write(std::span(b).first(*n))) break;
    }
    (void)c->Close();
  }, "echo");
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto script = fuzzing::ReadScript({data, size});
  fuzzing::FuzzIo io;
  auto ex = net::Executor(io.get_executor());
  auto pair = fuzzing::FuzzQuicPair(ex, 1400);
  quic::ConnectionPtr client = pair.first, server = pair.second;
  auto cfg = std::make_shared<ServerConfig>();
  cfg->users = {{"pw", "alice"}, {"open", ""}};
  cfg->recv_bps = 1000000;
  cfg->clock = clock::System();
  cfg->handle_tcp = [](net::ConnPtr c, std::string, std::string) { Echo(std::move(c)); };
  cfg->handle_udp = [](std::string target, Bytes payload, UDPReplierPtr reply, std::string,
                       net::NetAddrPtr, std::string) { (void)reply->Reply(payload, target); };
  ServeConnection(cfg, server);
  auto c = client;
  auto h3 = std::make_shared<http3::ConnectionPtr>();
  runtime::Spawn(ex, [c, h3, script = std::move(script)]() -> Task<void> {
    // Named first: a coroutine parameter made from a temporary lambda is released twice by
    // g++ 12.
    fuzzing::OwnSteps own = [c, h3](uint8_t op) -> Task<void> {
      switch (op % 16) {
        case 4:
        case 5: {
          if (!*h3) *h3 = http3::Connection::Client(c);
          http3::Request req;
          req.method = "POST";
          req.scheme = "https";
          req.authority = std::string(kAuthHost);
          req.path = std::string(kAuthPath);
          req.headers = {{std::string(kHeaderAuth), op % 16 == 4 ? "pw" : "wrong"},
                         {std::string(kHeaderCCRX), std::to_string(op)}};
          auto x = co_await (*h3)->RoundTrip(req);
          if (x) (void)x->stream->Close();
          break;
        }
        case 6: {
          auto s = co_await c->OpenStream();
          if (!s) break;
          auto req = EncodeTCPRequest("127.0.0.1:80");
          req.push_back('x');
          (void)co_await (*s)->Write(req);
          co_await fuzzing::ReadFor(**s, std::chrono::milliseconds(2));
          (void)(*s)->Close();
          break;
        }
        default: break;
      }
    };
    co_await fuzzing::PlayScript(c, script, own);
  });
  io.run();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
