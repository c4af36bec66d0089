// The TUIC server reads every command a client sends over its QUIC connection: authentication
// (version 4 tokens and version 5 users side by side), Connect on bidirectional streams, Packet,
// Dissociate and Heartbeat on unidirectional streams and in datagrams (with fragment reassembly).
// A client plays the input's script (fuzz/quicservers/script.h) against the server's handler of
// one connection over in-memory QUIC; its own steps are 4: a valid version 5 authentication, 5: a
// valid version 4 one. The server echoes every relayed stream and datagram back.
// Checks: every task ends once the connection closes; nothing crashes.
#include <cstdint>
#include <cstdlib>

#include "fuzz/quicservers/script.h"
#include "transport/tuic/pool.h"
#include "transport/tuic/tuic_testing.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

using namespace orvane;
namespace quic = orvane::transport::quic;
using namespace orvane::transport::tuic;

namespace {

constexpr std::array<uint8_t, 16> kUser = {0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 32> kToken = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto script = fuzzing::ReadScript({data, size});
  fuzzing::FuzzIo io;
  auto ex = net::Executor(io.get_executor());
  auto pair = fuzzing::FuzzQuicPair(ex, 1400);
  quic::ConnectionPtr client = pair.first, server = pair.second;
  auto o = std::make_shared<ServerOption>();
  o->tokens = {kToken};
  o->users[kUser] = "pw";
  o->clock = clock::System();
  o->authentication_timeout = std::chrono::milliseconds(40);
  o->max_udp_relay_packet_size = 1168;
  auto seen = std::make_shared<tuictest::Seen>();
  tuictest::EchoCallbacks(*o, seen, ex);
  auto acceptor = std::make_shared<tuictest::QueueAcceptor>();
  auto srv = std::make_shared<Server>(o, acceptor);
  srv->Handle(server);
  auto c = client;
  runtime::Spawn(ex, [c, script = std::move(script)]() -> Task<void> {
    // Named first: a coroutine parameter made from a temporary lambda is released twice by
    // g++ 12.
    fuzzing::OwnSteps own = [c](uint8_t op) -> Task<void> {
      Bytes b;
      if (op % 2 == 0) {
        auto token = v5::GenToken(*c, utils::UUID{kUser}, "pw");
        if (!token) co_return;
        v5::WriteAuthenticate(b, v5::Authenticate{kUser, *token});
      } else {
        v4::WriteAuthenticate(b, kToken);
      }
      auto u = co_await c->OpenUniStream();
      if (!u) co_return;
      (void)co_await (*u)->Write(b);
      (void)co_await (*u)->CloseWrite();
    };
    co_await fuzzing::PlayScript(c, script, own);
  });
  io.run();
  acceptor->Close();
  srv->Close();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
