// The JLS server over TCP on hostile bytes from a client: the record layer and the hello check in
// front of the handshake. Whatever arrives, no user is proved, nothing is answered, and the
// fallback site receives exactly the bytes the client sent, in order, before the server gives up
// with "jls: connection relayed to fallback".
//
// Input: the client's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "fuzz/camouflage_peers.h"
#include "transport/jls/jls.h"

using namespace orvane;
using net::Task;
namespace tj = transport::jls;

namespace {

const tj::ServerConfigPtr& Config(const net::Executor& ex, net::ConnPtr* site) {
  static net::ConnPtr* target = nullptr;
  static net::Executor executor;
  target = site;
  executor = ex;
  static const tj::ServerConfigPtr cfg = [] {
    auto dial = [](const context::Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
      auto [a, b] = net::Pipe(executor, clock::System(), 1 << 20);
      *target = b;
      co_return a;
    };
    auto c = tj::NewServerConfig("site.test", "site.test:443", {{"alice", "pw-alice"}, {"bob", "pw-bob"}}, 0, dial,
                                 std::nullopt, clock::System());
    if (!c) std::abort();
    return *c;
  }();
  return cfg;
}

Task<void> Serve(net::ConnPtr conn, const tj::ServerConfigPtr cfg, bool* relayed, bool* served) {
  auto r = co_await tj::Server(context::Background(), conn, cfg.get());
  if (r) std::abort();  // nobody proved a user
  *relayed = Is(r.error(), tj::ErrRelayedToFallback());
  *served = true;
  (void)conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> script(data, data + size);
  const uint64_t faults = runtime::FaultCount();
  boost::asio::io_context io;
  auto ex = io.get_executor();
  net::ConnPtr site;
  const auto& cfg = Config(ex, &site);
  auto [server_end, client_end] = net::Pipe(ex, clock::System(), 1 << 20);
  bool relayed = false, served = false;
  std::vector<uint8_t> answered, got;
  runtime::Spawn(ex, Serve(server_end, cfg, &relayed, &served));
  runtime::Spawn(ex, fuzzing::FeedAndCollect(client_end, &script, &answered));
  runtime::Spawn(ex, fuzzing::RecordSite(&site, &served, &got));
  io.run();
  if (runtime::FaultCount() != faults) std::abort();
  if (!relayed || got != script || !answered.empty()) std::abort();
  return 0;
}
