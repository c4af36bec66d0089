// The "h2", "http" and "grpc" network layers as a protocol gets them: through Stack::Apply on a
// dialled connection, with the sub-options read from the parsed block.
#include "adapter/outbound/stack/h2grpc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/registry.h"
#include "transport/h2/h2_testing.h"

namespace orvane::adapter::outbound::stack {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::RunCo;
using transport::h2::FindHeader;
using transport::h2::testing::Script;
using transport::h2::testing::Server;

StackPtr StackOf(const std::string& block) {
  TransportOptions t;
  auto s = ProxyDecoder().Decode(json::parse(block).as_object(), &t);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  StackSettings set;
  set.subject = "probe 127.0.0.1:8443";
  set.addr = "127.0.0.1:8443";
  set.server_name = "127.0.0.1";
  auto st = Stack::Build(t, set, *testing::TestEnvironment());
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return st ? *st : nullptr;
}

// A carrier whose far end is served by srv.
Task<net::ConnPtr> Carrier(std::shared_ptr<Server> srv) {
  auto ex = co_await asio::this_coro::executor;
  auto [c, s] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
  runtime::Spawn(ex, [srv, s = s]() { return srv->Serve(s); }, "test h2 server");
  co_return c;
}

Task<std::string> Echo(net::Conn& c, const std::string& text) {
  auto w = co_await c.Write(AsBytes(text));
  EXPECT_TRUE(w) << (w ? "" : w.error().Text());
  auto r = co_await net::nettest::ReadFull(c, text.size());
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  co_return r ? std::string(r->begin(), r->end()) : std::string();
}

TEST(H2Layers, H2CarriesTheStreamWithTheBlocksHostAndPath) {
  struct Case {
    std::string block, authority, path;
  };
  const Case cases[] = {
      {R"({"network":"h2","h2-opts":{"path":"/tunnel"}})", std::string(kH2PlaceholderHost),
       "/tunnel"},
      {R"({"network":"h2","h2-opts":{"host":["cdn.example"],"path":"/p"}})", "cdn.example", "/p"},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      StackPtr st = StackOf(tc.block);
      CO_ASSERT(st);
      auto srv = std::make_shared<Server>(Script{});
      auto carrier = co_await Carrier(srv);
      auto c = co_await st->Apply(context::Background(), carrier);
      CO_ASSERT(c);
      std::string got = co_await Echo(**c, "vmess header and payload");
      EXPECT_EQ(got, "vmess header and payload");
      EXPECT_EQ(*FindHeader(srv->seen.at(0).request, ":authority"), tc.authority);
      EXPECT_EQ(*FindHeader(srv->seen.at(0).request, ":path"), tc.path);
      (void)(*c)->Close();
    });
  }
}

TEST(H2Layers, HTTPDressesTheFirstWrite) {
  RunCo([]() -> Task<void> {
    StackPtr st = StackOf(
        R"({"network":"http","http-opts":{"method":"POST","path":["/x"],
            "headers":{"x-trace":["t1"]}}})");
    CO_ASSERT(st);
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
    auto c = co_await st->Apply(context::Background(), a);
    CO_ASSERT(c);
    auto w = co_await (*c)->Write(AsBytes("abc"));
    CO_ASSERT(w);
    std::string want =
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Go-http-client/1.1\r\n"
        "Content-Length: 3\r\nX-Trace: t1\r\n\r\nabc";
    auto r = co_await net::nettest::ReadFull(*b, want.size());
    CO_ASSERT(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), want);
    (void)(*c)->Close();
  });
}

// One pool per stack: calls share an HTTP/2 connection until the limits ask for another; a
// carrier the pool does not need is closed unused.
TEST(H2Layers, GrpcCallsShareThePoolsConnection) {
  struct Case {
    const char* what;
    std::string block;
    size_t streams_on_second;  // requests the second carrier's server saw
  };
  const Case cases[] = {
      {"default pool", R"({"network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})", 0},
      {"one stream per connection",
       R"({"network":"grpc","grpc-opts":{"grpc-service-name":"svc","max-streams":1}})", 1},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      StackPtr st = StackOf(tc.block);
      CO_ASSERT(st);
      Script grpc;
      grpc.headers = {{"content-type", "application/grpc"}};
      auto first = std::make_shared<Server>(grpc);
      auto second = std::make_shared<Server>(grpc);
      auto carrier1 = co_await Carrier(first);
      auto c1 = co_await st->Apply(context::Background(), carrier1);
      CO_ASSERT(c1);
      std::string got1 = co_await Echo(**c1, "one");
      EXPECT_EQ(got1, "one");
      auto carrier2 = co_await Carrier(second);
      auto c2 = co_await st->Apply(context::Background(), carrier2);
      CO_ASSERT(c2);
      std::string got2 = co_await Echo(**c2, "two");
      EXPECT_EQ(got2, "two");
      EXPECT_EQ(*FindHeader(first->seen.at(0).request, ":path"), "/svc/Tun");
      EXPECT_EQ(*FindHeader(first->seen.at(0).request, ":authority"), "127.0.0.1:8443");
      EXPECT_EQ(second->seen.size(), tc.streams_on_second) << tc.what;
      EXPECT_EQ(first->seen.size(), 2 - tc.streams_on_second) << tc.what;
      (void)(*c1)->Close();
      (void)(*c2)->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound::stack
