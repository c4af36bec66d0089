// The Trojan request (key, line end, command, target address, line end) and, for UDP ASSOCIATE,
// the frames after it are read from clients nobody knows yet. With bit 0 of the mode byte the
// input follows a valid key and line end, so the command and address parsers see it; without, it
// is the whole request. Checks: the connection ends (no hang, no crash), nothing reaches the
// tunnel without the valid key, and every record names the user of that key.
#include <cstdint>
#include <vector>

#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/trojan/server.h"
#include "transport/trojan/trojan.h"

using namespace orvane;
using net::Task;

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool keyed = data[0] & 1;
  auto keys = std::make_shared<listener::trojan::Keys>();
  const std::string key = transport::trojan::Key("fuzz-password");
  keys->users[key] = "fuzz-user";
  std::vector<uint8_t> wire;
  if (keyed) {
    wire.assign(key.begin(), key.end());
    wire.push_back('\r');
    wire.push_back('\n');
  }
  wire.insert(wire.end(), data + 1, data + size);
  fuzzing::FuzzIo io;
  auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
  auto h = *listener::bridge::ListenerHandler::New({.tunnel = tunnel, .type = constant::Type::kTrojan});
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    if (!wire.empty()) (void)co_await a->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await listener::trojan::HandleConn(b, keys, h, {}, clock::System(), std::chrono::seconds(5));
    ended = true;
  });
  io.run();
  if (!ended) std::abort();
  if (!keyed && tunnel->Count() > 0) std::abort();
  for (const auto& m : tunnel->Records()) {
    if (m->in_user != "fuzz-user") std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
