// The simple-obfs data path: a loopback relay of Shadowsocks (aes-128-gcm) streams with the http
// or tls camouflage between the two hops, next to the same relay without camouflage in the same
// run, and the same chains of the peer programs (ss-local -> obfs-local -> obfs-server ->
// ss-server, and ss-local -> ss-server) when shadowsocks-libev and simple-obfs are installed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loopback_relay.h"
#include "bench/common/ss_relay.h"
#include "common/context/context.h"
#include "common/net/tcp.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/simple-obfs/obfs.h"

namespace {

namespace asio = boost::asio;
namespace net = orvane::net;
namespace ss = orvane::transport::shadowsocks;
namespace obfs = orvane::transport::simpleobfs;

using namespace benchrelay;

// An empty mode leaves both layers default-constructed, so the relay carries the bare cipher
// stream and serves as the baseline for the http and tls runs. Any mode other than "http" or "tls"
// would also run as that baseline, without an error.
void BM_RelayOurs(benchmark::State& state, const char* mode) {
  // Declared before the relay, which needs its port; destruction runs in reverse order, so the
  // sink outlives the relay.
  Sink sink;
  // The camouflage goes under the cipher stream on both hops.
  const std::string m = mode;
  SsRelay::Layer client, server;
  if (m == "http") {
    client = [](net::ConnPtr c) { return std::make_shared<obfs::HTTPObfs>(c, "cdn.example", "80"); };
    server = [](net::ConnPtr c) { return std::make_shared<obfs::HTTPObfsServer>(c); };
  } else if (m == "tls") {
    client = [](net::ConnPtr c) { return std::make_shared<obfs::TLSObfs>(c, "cdn.example", orvane::clock::System()); };
    server = [](net::ConnPtr c) { return std::make_shared<obfs::TLSObfsServer>(c); };
  }
  // Built once, outside the timed loop, so its setup is not part of the measured time.
  SsRelay relay("aes-128-gcm", sink.port(), client, server);
  for (auto _ : state) Push(relay.port(), false, sink);
  // Credits kRelayBytes once per iteration, although the data crosses two hops; cipher and
  // camouflage overhead is not counted.
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

// ss-local -> [obfs-local -> obfs-server ->] ss-server -> sink.
void BM_RelayPeers(benchmark::State& state, const char* mode) {
  Sink sink;
  const std::string m = mode;
  // All ports are chosen before any program starts, since a command line also names its
  // neighbour's port. In plain mode osp and olp stay unused.
  uint16_t sp = FreePort(), lp = FreePort(), osp = FreePort(), olp = FreePort();
  Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(sp), "-k", "bench", "-m",
                "aes-128-gcm"});
  // Declared outside the if block so that both programs last until the function returns; null in
  // plain mode.
  std::unique_ptr<Child> obfs_server, obfs_local;
  uint16_t ss_target = sp;
  if (!m.empty()) {
    obfs_server = std::make_unique<Child>(
        std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(osp),
                                 "--obfs", m, "-r", "127.0.0.1:" + std::to_string(sp)});
    obfs_local = std::make_unique<Child>(std::vector<std::string>{
        "obfs-local", "-s", "127.0.0.1", "-p", std::to_string(osp), "-b", "127.0.0.1", "-l",
        std::to_string(olp), "--obfs", m, "--obfs-host", "cdn.example"});
    // With camouflage, ss-local dials olp instead of sp, giving the path lp -> olp -> osp -> sp.
    ss_target = olp;
    // The ok() checks come first, so a program that failed to start is reported without waiting
    // for its port. SkipWithError does not leave the function, hence the return.
    if (!obfs_server->ok() || !obfs_local->ok() || !WaitTcp(osp) || !WaitTcp(olp)) {
      state.SkipWithError("obfs-server/obfs-local not available");
      return;
    }
  }
  // Password and cipher must match those given to ss-server above.
  Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_target), "-b", "127.0.0.1",
               "-l", std::to_string(lp), "-k", "bench", "-m", "aes-128-gcm"});
  if (!server.ok() || !local.ok() || !WaitTcp(sp) || !WaitTcp(lp)) {
    state.SkipWithError("ss-server/ss-local not available");
    return;
  }
  for (auto _ : state) Push(lp, true, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

// Wall time is what counts: the peer programs work in processes of their own, which this thread's
// CPU time would miss.
BENCHMARK_CAPTURE(BM_RelayOurs, plain, "")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayOurs, http, "http")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayOurs, tls, "tls")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayPeers, plain, "")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayPeers, http, "http")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayPeers, tls, "tls")->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
