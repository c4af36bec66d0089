// The REALITY server on hostile bytes from a client: the record layer, the hello parsing and its
// authentication (server name, key share, sealed session id, short id, clock) in front of the
// handshake. Whatever arrives, nothing authenticates, nothing is answered, and the site receives
// exactly the bytes the client sent, in order, before the server gives up with
// "reality: connection relayed to dest".
//
// Input: the client's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "fuzz/camouflage_peers.h"
#include "listener/reality/builder.h"

using namespace orvane;
using net::Task;
namespace lr = listener::reality;

namespace {

const lr::BuilderPtr& Config(const net::Executor& ex, net::ConnPtr* site) {
  static net::ConnPtr* target = nullptr;
  static net::Executor executor;
  target = site;
  executor = ex;
  static const lr::BuilderPtr cfg = [] {
    auto dial = [](const context::Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
      auto [a, b] = net::Pipe(executor, clock::System(), 1 << 20);
      *target = b;
      co_return a;
    };
    listener::config::RealitySettings s{.dest = "site.test:443",
                                        .private_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                        .short_id = {"", "0123abcd"},
                                        .server_names = {"", "site.test", "localhost"},
                                        .max_time_difference = 60'000'000};
    auto c = lr::BuildWithDial(s, dial, clock::System());
    if (!c) std::abort();
    return *c;
  }();
  return cfg;
}

Task<void> Serve(net::ConnPtr conn, const lr::BuilderPtr cfg, bool* relayed, bool* served) {
  auto r = co_await lr::Server(context::Background(), conn, *cfg);
  if (r) std::abort();  // nobody holds the key
  *relayed = Is(r.error(), lr::ErrRelayedToDest());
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
