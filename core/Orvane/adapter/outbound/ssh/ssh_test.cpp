// The ssh outbound on its own: the client versions it draws, and dials against a server that
// accepts TCP and never speaks: each dial ends at its own deadline (the connection attempt they
// share is not bound to the first caller, and holds no lock a waiter could be stuck behind), and
// a failed attempt leaves no client behind.
#include "adapter/outbound/ssh/ssh.h"

#include <regex>
#include <set>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocol_testing.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
using namespace std::chrono_literals;

TEST(SshOutbound, ClientVersionsCoverBothFamiliesAndNothingElse) {
  const std::regex form(R"(SSH-2\.0-OpenSSH_(7\.[0-9]|8\.[0-8]))");
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::string v = DrawSshClientVersion();
    ASSERT_TRUE(std::regex_match(v, form)) << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 19u);  // 7.0-7.9 and 8.0-8.8
  SshOption o;
  o.name = "s";
  o.server = "127.0.0.1";
  o.port = 22;
  o.username = "u";
  o.password = "p";
  std::set<std::string> built;
  for (int i = 0; i < 50; ++i) {
    auto s = NewSsh(o, outbound::testing::TestEnvironment());
    ASSERT_TRUE(s);
    built.insert((*s)->Config().transport.client_version);
  }
  EXPECT_GT(built.size(), 1u);
}

// Accepts and keeps every connection without answering.
Task<void> HoldAccepted(std::shared_ptr<net::TCPListener> l,
                        std::shared_ptr<std::vector<net::ConnPtr>> held) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    held->push_back(*c);
  }
}

TEST(SshOutbound, DialsEndAtTheirOwnDeadlineWhileTheServerIsSilent) {
  RunCo([&]() -> Task<void> {
    auto srv = co_await Server::Start();
    // The accept loop owns what it uses: it ends after this test's frame is gone.
    auto held = std::make_shared<std::vector<net::ConnPtr>>();
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, [l = srv.l, held] { return HoldAccepted(l, held); }, "silent server");
    SshOption o;
    o.name = "s";
    o.server = "127.0.0.1";
    o.port = srv.port;
    o.username = "u";
    o.password = "p";
    auto s = NewSsh(o, outbound::testing::TestEnvironment());
    CO_ASSERT(s);
    auto& clk = *clock::System();
    for (auto limit : {150ms, 300ms}) {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
      const auto t0 = clk.Now();
      auto c = co_await (*s)->DialContext(ctx, ToIP("127.0.0.1", 80));
      const auto took = clk.Now() - t0;
      cancel();
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error(), context::DeadlineExceeded()) << c.error().Text();
      }
      EXPECT_GE(took, limit);
      EXPECT_LT(took, limit + 1s);
      EXPECT_FALSE((*s)->CurrentClient());
    }
    // Both dials waited for the one attempt: one TCP connection reached the server.
    EXPECT_EQ(held->size(), 1u);
    (void)srv.l->Close();
    for (auto& c : *held) (void)c->Close();
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
