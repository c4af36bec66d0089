// smux (version 1) and yamux carriers of the client against the independent Go libraries of
// Debian (testdata/goserver): many streams at once over two carriers, each carrying a different
// pattern both ways to the end of the stream, so that frame layout, byte order, stream ids,
// windows and the ends of streams all have to agree with another implementation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/mux/client.h"
#include "transport/mux/peers_testing.h"

namespace orvane::transport::mux {
namespace {

using net::Task;
using net::nettest::RunCo;

Task<std::string> ReadAll(net::Conn& c) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  co_return got;
}

TEST(MuxGoPeer, StreamsAgainstTheGoLibraries) {
  char tmpl[] = "/tmp/mux-go-peer-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  ASSERT_NE(dir, nullptr);
  const std::string bin = peertest::BuildGoServer(dir);
  if (bin.empty()) {
    (void)std::system(("rm -rf " + std::string(dir)).c_str());
    GTEST_SKIP() << "Go with golang-github-xtaci-smux-dev and golang-github-hashicorp-yamux-dev "
                    "is not installed";
  }
  peertest::ChildServer server({bin});
  ASSERT_GT(server.port(), 0);
  for (Protocol protocol : {Protocol::kSmux, Protocol::kYamux}) {
    SCOPED_TRACE(ProtocolName(protocol));
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      int dials = 0;
      ClientOptions o;
      o.clock = orvane::clock::System();
      o.protocol = protocol;
      o.dial = [&]() -> Task<Result<net::ConnPtr>> {
        ++dials;
        co_return co_await net::DialTCP(
            context::Background(),
            netip::MustParseAddrPort("127.0.0.1:" + std::to_string(server.port())));
      };
      auto client = Client::New(ex, o);
      CO_ASSERT(client.has_value());
      constexpr int kStreams = 10;
      std::vector<std::string> want(kStreams), got(kStreams);
      std::vector<net::ConnPtr> conns(kStreams);
      // All ten open before any ends: eight in the first carrier, two in a second.
      for (int i = 0; i < kStreams; ++i) {
        const std::string dest = i % 2 ? "[2001:db8::" + std::to_string(i) + "]:443"
                                       : "h" + std::to_string(i) + ".test:" + std::to_string(80 + i);
        auto c = co_await (*client)->DialTCP(netip::SocksAddr::Parse(dest));
        CO_ASSERT(c.has_value());
        conns[i] = *c;
        auto pattern = net::nettest::Pattern(i == 0 ? 1500 * 1000 : 1000 * i + 1, uint8_t(i));
        want[i] = "to " + dest + ": " + std::string(pattern.begin(), pattern.end());
      }
      // Each stream is read while it is written: the peer echoes as the bytes come.
      auto done = std::make_shared<async::Latch>(2 * kStreams);
      for (int i = 0; i < kStreams; ++i) {
        runtime::Spawn(ex, [&, i]() -> Task<void> {
          got[i] = co_await ReadAll(*conns[i]);
          done->CountDown();
        });
        runtime::Spawn(ex, [&, i]() -> Task<void> {
          const std::string payload = want[i].substr(want[i].find(": ") + 2);
          std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(payload.data()),
                                        payload.size());
          while (!rest.empty()) {
            auto w = co_await conns[i]->Write(rest.first(std::min<size_t>(rest.size(), 50000)));
            if (!w) break;
            rest = rest.subspan(*w);
          }
          co_await net::wrap::CloseWrite(conns[i]);
          done->CountDown();
        });
      }
      (void)co_await done->Wait();
      for (auto& c : conns) (void)c->Close();
      for (int i = 0; i < kStreams; ++i) {
        EXPECT_EQ(got[i].size(), want[i].size()) << i;
        EXPECT_TRUE(got[i] == want[i]) << i;
      }
      EXPECT_EQ(dials, 2);
      (*client)->Reset();
      co_await net::nettest::Settle();
    });
  }
  (void)std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace orvane::transport::mux
