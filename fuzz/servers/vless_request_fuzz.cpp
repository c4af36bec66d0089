// The VLESS request (version, user id, addons, command, destination) and what follows it (stream
// bytes or length-prefixed datagrams) are read from clients nobody knows yet. With bit 0 of the
// mode byte the input follows the version and a configured user id, so the addons, command and
// address parsers see it; bit 1 picks the user that allows the Vision flow. Checks: the connection
// ends (no hang, no crash), nothing reaches the tunnel without a configured id, and every record
// names the user of that id.
#include <cstdint>
#include <vector>

#include "common/net/pipe.h"
#include "common/utils/uuid.h"
#include "constant/inbound_type.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/vless/server.h"

using namespace orvane;
using net::Task;

namespace {

constexpr const char* kPlain = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9";
constexpr const char* kVision = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f90a";

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool keyed = data[0] & 1;
  const bool vision = data[0] & 2;
  std::vector<uint8_t> wire;
  if (keyed) {
    wire.push_back(0);
    const auto id = utils::UUIDMap(vision ? kVision : kPlain).bytes;
    wire.insert(wire.end(), id.begin(), id.end());
  }
  wire.insert(wire.end(), data + 1, data + size);
  fuzzing::FuzzIo io;
  auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
  auto h = *listener::bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kVless});
  auto service = std::make_shared<listener::vless::Service>(h);
  service->UpdateUsers({"plain", "vision"}, {kPlain, kVision}, {"", "xtls-rprx-vision"});
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    if (!wire.empty()) (void)co_await a->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await listener::vless::HandleConn(b, service, nullptr, {}, clock::System(),
                                         std::chrono::seconds(5));
    ended = true;
  });
  io.run();
  if (!ended) std::abort();
  if (!keyed && tunnel->Count() > 0) std::abort();
  for (const auto& m : tunnel->Records()) {
    if (m->in_user != (vision ? "vision" : "plain")) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
