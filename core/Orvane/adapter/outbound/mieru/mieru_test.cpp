// The mieru outbound against our mieru server on loopback: a stream and a UDP association carry
// data both ways with the request the server decoded, and the option refusals read as they must.
#include "adapter/outbound/mieru/mieru.h"

#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocol_testing.h"
#include "adapter/parser.h"
#include "common/net/io.h"
#include "common/testsupport/ports_testing.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/udp.h"
#include "transport/socks5/socks5.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
namespace json = boost::json;
namespace mr = transport::mieru;

// Takes the inside of a JSON object without its braces and sends it through the same decoding and
// NewMieru path as a configuration, so option names and refusals are tested together.
Result<std::shared_ptr<Mieru>> Make(const std::string& fields) {
  auto o = DecodeOption<MieruOption>(json::parse("{" + fields + "}").as_object(), {});
  if (!o) return Fail(o.error());
  return NewMieru(std::move(*o), testing::TestEnvironment());
}

// Anything in extra follows the port number directly, so it has to begin with a comma.
std::string Fields(uint16_t port, const std::string& extra = "") {
  return R"("name":"m","server":"127.0.0.1","transport":"TCP","username":"alice",)"
         R"("password":"secret","udp":true,"port":)" +
         std::to_string(port) + extra;
}

// The one user here must match the name and password in Fields, or the handshakes in the data
// tests fail.
mr::ServerOptions ServerOpts() {
  return mr::MakeServerOptions({{std::string("alice"), std::string("secret")}}, false);
}

// Whole seconds since the epoch, the same unit the outbound passes to its handshake.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each refusal case breaks one rule on top of otherwise valid options, so the expected text shows
// which check fired. The accepted cases cover a port, a range, UDP transport and known
// multiplexing and handshake words.
TEST(MieruOutbound, OptionRefusals) {
  const std::string base = R"("name":"m","server":"s","transport":"TCP","username":"u","password":"p")";
  struct Case {
    std::string fields;
    std::string error;  // empty: accepted
  } cases[] = {
      {base + R"(,"port":443)", ""},
      {base + R"(,"port-range":"1000-2000")", ""},
      {R"("name":"m","server":"s","transport":"UDP","username":"u","password":"p","port":1)", ""},
      {base + R"(,"port":1,"traffic-pattern":"CAESAhgB")",
       "failed to decode traffic pattern \"CAESAhgB\": mieru traffic patterns are not built yet"},
      {R"("server":"s","transport":"TCP","username":"u","password":"p","port":1)", "name is empty"},
      {base, "either port or port-range must be set"},
      {base + R"(,"port":1,"port-range":"1-2")", "port and port-range cannot be set at the same time"},
      {base + R"(,"port":70000)", "port must be between 1 and 65535"},
      {base + R"(,"port-range":"abc")", "invalid port-range format"},
      {base + R"(,"port-range":"0-5")", "begin port must be between 1 and 65535"},
      {base + R"(,"port-range":"5-70000")", "end port must be between 1 and 65535"},
      {base + R"(,"port-range":"9-5")", "begin port must be less than or equal to end port"},
      {R"("name":"m","server":"s","transport":"tcp","username":"u","password":"p","port":1)",
       "transport must be TCP or UDP"},
      {R"("name":"m","server":"s","transport":"TCP","username":"u","password":"","port":1)",
       "password is empty"},
      {base + R"(,"port":1,"multiplexing":"MULTIPLEXING_SOME")", "invalid multiplexing level: MULTIPLEXING_SOME"},
      {base + R"(,"port":1,"handshake-mode":"HANDSHAKE_LATER")", "invalid handshake mode: HANDSHAKE_LATER"},
      {base + R"(,"port":1,"multiplexing":"MULTIPLEXING_HIGH","handshake-mode":"HANDSHAKE_NO_WAIT")", ""},
  };
  for (const auto& c : cases) {
    auto m = Make(c.fields);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.fields << ": " << (m ? "" : m.error().Text());
      // Only the accepted range case gets here. Its range 1000-2000 must show the begin port in
      // the outbound's address.
      if (m && c.fields.find("port-range") != std::string::npos) {
        EXPECT_EQ((*m)->Addr(), "s:1000");
      }
      continue;
    }
    ASSERT_FALSE(m) << c.fields;
    // The whole text is compared, so both wrapping prefixes and their order are pinned along with
    // the rule's own message.
    EXPECT_EQ(m.error().Text(), "failed to build mieru client config: failed to validate mieru "
                                "option: " + c.error);
  }
}

// One mieru server connection: the handshake, then either an echo of stream bytes with a
// prefix, or an answer to each datagram from its destination.
Task<void> Serve(Server srv, std::string& target, uint8_t& command) {
  // The script ends quietly when no connection arrives or the handshake fails; target and command
  // then keep their initial values and the test's expectations catch it. Both are references into
  // the caller, which has to join the script before they go out of scope.
  auto c = co_await srv.AcceptLater()();
  if (!c) co_return;
  const auto opts = ServerOpts();
  auto req = co_await mr::ServerHandshake(c, opts, Now());
  if (!req) co_return;
  target = req->request.target.String();
  command = req->request.command;
  // The client's dial waits for this answer, so no data is exchanged before it.
  if (!co_await mr::Reply(*req->conn, 0, {})) co_return;
  if (command == mr::kCommandConnect) {
    for (;;) {
      uint8_t b[4096];
      auto n = co_await req->conn->Read(b);
      // A failed read is the normal way out: it comes when the client closes its side.
      if (!n) break;
      // The prefix is added once per read, not once per connection, so a message that arrived in
      // two reads would be answered with two prefixes.
      std::string out = "echo:" + std::string(b, b + *n);
      if (!co_await req->conn->Write(AsBytes(out))) break;
    }
  } else {
    for (;;) {
      auto d = co_await mr::ReadDatagram(*req->conn);
      if (!d) break;
      std::vector<uint8_t> p = d->payload;
      p.push_back('!');
      // The answer is wrapped with the address the datagram was sent to, so the client sees it
      // coming from its destination. The added mark proves the payload went through this server:
      // "q1" returns as "q1!".
      auto w = mr::WrapDatagram(d->addr, p);
      if (!w || !co_await req->conn->Write(*w)) break;
    }
  }
  (void)req->conn->Close();
}

TEST(MieruOutbound, StreamAndDatagramsThroughOurServer) {
  // Both rounds reach the server over TCP, as Fields sets that transport; the flag only switches
  // between a stream and a UDP association.
  for (bool udp : {false, true}) {
    std::string target, answer;
    uint8_t command = 0;
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto m = Make(Fields(srv.port));
      EXPECT_TRUE(m);
      if (!m) co_return;
      // Started before the dial, because the dial does not complete until the server side has
      // accepted and answered the handshake.
      auto script = Go(ex, [&, srv]() { return Serve(srv, target, command); });
      if (!udp) {
        auto conn = co_await (*m)->DialContext(context::Background(), To("example.test", 443));
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
        if (conn) {
          (void)co_await (*conn)->Write(AsBytes("hello"));
          // Ten bytes are exactly "echo:" plus "hello", five each, so ReadFull returns without
          // waiting for the connection to close. If it fails, answer stays empty and the check at
          // the end reports it.
          uint8_t b[10];
          if (co_await net::ReadFull(**conn, b)) answer.assign(b, b + 10);
          (void)(*conn)->Close();
        }
      } else {
        auto pc = co_await (*m)->ListenPacketContext(context::Background(),
                                                     ToIP("198.51.100.1", 53, true));
        EXPECT_TRUE(pc) << (pc ? "" : pc.error().Text());
        if (pc) {
          (void)co_await (*pc)->WriteTo(
              AsBytes("q1"), *netip::UDPAddrFrom(netip::MustParseAddrPort("198.51.100.1:53")));
          uint8_t b[64];
          auto r = co_await (*pc)->ReadFrom(b);
          EXPECT_TRUE(r);
          // Joins the sender's address and the payload into one string, so a single comparison
          // covers both.
          if (r) answer = (r->addr ? r->addr->String() : "?") + "|" + Text(std::span(b, r->n));
          (void)(*pc)->Close();
        }
      }
      // Waits for the script to finish with target and command before they are checked. It can
      // finish because closing the client connection ends the server's read loop.
      co_await Join(script);
      srv.l->Close();
    });
    if (!udp) {
      EXPECT_EQ(command, mr::kCommandConnect);
      EXPECT_EQ(target, "example.test:443");
      EXPECT_EQ(answer, "echo:hello");
    } else {
      EXPECT_EQ(command, mr::kCommandUDPAssociate);
      EXPECT_EQ(target, "198.51.100.1:53");
      EXPECT_EQ(answer, "198.51.100.1:53|q1!");
    }
  }
}

// n loopback listeners on consecutive ports, drawn below the kernel's ephemeral range and each
// held (testsupport::HoldPort), so that no other test's socket is handed one of them meanwhile: a
// neighbour of a port the kernel picks is one that other tests' connects are given.
Task<std::vector<Server>> ConsecutiveServers(size_t n) {
  auto ex = co_await asio::this_coro::executor;
  // Neighbouring ports may be taken, so a run that cannot be completed is dropped and another base
  // is tried, up to 200 times.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = testsupport::FreePort();
    // The highest port used is base + n - 1. For n = 3 a base of 32765 is accepted and ends at
    // 32767, while 32766 would reach 32768, where Linux's ephemeral range starts by default.
    if (base == 0 || base + static_cast<int>(n) > 32768) continue;
    std::vector<Server> out;
    for (size_t i = 0; i < n; ++i) {
      const int port = base + static_cast<int>(i);
      // The base comes from FreePort as it is; only the ports after it have to be claimed here.
      if (i > 0 && !testsupport::HoldPort(port)) break;
      auto l = net::TCPListener::Listen(ex, Loopback(static_cast<uint16_t>(port)),
                                        orvane::clock::System());
      if (!l) break;
      Server s;
      s.l = std::move(*l);
      s.port = static_cast<uint16_t>(port);
      out.push_back(std::move(s));
    }
    if (out.size() == n) co_return out;
    // Listeners of an incomplete run are closed before the next attempt, so they do not pile up.
    for (auto& s : out) (void)s.l->Close();
  }
  // An empty list tells the caller that no run was found; it has to check the size before
  // indexing.
  co_return std::vector<Server>{};
}

// A port-range spreads the connections over all its ports in turn, starting at the begin port
// (the outbound's address).
TEST(MieruOutbound, PortRangeUsesEveryPort) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto servers = co_await ConsecutiveServers(3);
    CO_ASSERT_EQ(servers.size(), 3u);
    // The range runs from the first to the third listener, so its span is 3 and three dials use
    // each port once.
    const std::string range =
        std::to_string(servers[0].port) + "-" + std::to_string(servers[2].port);
    auto m = Make(R"("name":"m","server":"127.0.0.1","transport":"TCP","username":"alice",)"
                  R"("password":"secret","port-range":")" + range + R"(")");
    CO_ASSERT(m);
    EXPECT_EQ((*m)->Addr(), "127.0.0.1:" + std::to_string(servers[0].port));
    // Each listener serves one connection: a second one on the same port would find no server.
    std::vector<std::string> targets(3);
    // Sized up front because the scripts keep references to the elements; growing either vector
    // later would leave those references dangling.
    std::vector<uint8_t> commands(3);
    std::vector<Script> done;
    for (size_t i = 0; i < servers.size(); ++i) {
      // The index and the server are captured by value since each script outlives its loop
      // iteration; the vectors are captured by reference and live until the scripts are joined.
      done.push_back(Go(ex, [&, i, srv = servers[i]]() { return Serve(srv, targets[i], commands[i]); }));
    }
    for (int dial = 0; dial < 3; ++dial) {
      // Bounds each dial, so one sent to a port whose listener has already served its connection
      // fails after five seconds instead of hanging the test.
      auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
      auto conn = co_await (*m)->DialContext(ctx, To("t" + std::to_string(dial) + ".test", 80));
      EXPECT_TRUE(conn) << "dial " << dial << ": " << (conn ? "" : conn.error().Text());
      if (conn) (void)(*conn)->Close();
    }
    for (auto& s : servers) (void)s.l->Close();  // a listener nobody reached ends its script
    for (auto& d : done) co_await Join(d);
    // Dials run one after another, so the dial number must equal the listener's index: t0 at the
    // first port, t1 at the second, t2 at the third. A wrong start port or a skipped port would
    // change this order.
    EXPECT_EQ(targets, (std::vector<std::string>{"t0.test:80", "t1.test:80", "t2.test:80"}));
  });
}

// A server that knows no such user closes the connection: the dial fails with the target named.
TEST(MieruOutbound, WrongPasswordFailsTheDial) {
  std::string target;
  // Starts as success, so the assertion after the run fails if the dial was accepted or never
  // happened.
  Status dial = Ok();
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto m = Make(R"("name":"m","server":"127.0.0.1","transport":"TCP","username":"alice",)"
                  R"("password":"wrong","port":)" + std::to_string(srv.port));
    EXPECT_TRUE(m);
    if (!m) co_return;
    auto script = Go(ex, [&, srv]() mutable -> Task<void> {
      auto c = co_await srv.AcceptLater()();
      if (!c) co_return;
      const auto opts = ServerOpts();
      auto req = co_await mr::ServerHandshake(c, opts, Now());
      // Set only if the server accepts the handshake, which tells a real refusal apart from a dial
      // that failed for some other reason afterwards.
      if (req) target = "accepted";
      (void)c->Close();
    });
    auto conn = co_await (*m)->DialContext(context::Background(), To("example.test", 443));
    // The error is carried out of the coroutine and checked after the run, once the script has
    // been joined.
    if (!conn) dial = Fail(conn.error());
    co_await Join(script);
    srv.l->Close();
  });
  ASSERT_FALSE(dial);
  // Searching backwards from position 0 makes this a starts-with test. The cause after the prefix
  // is left open, since only the named target matters here.
  EXPECT_EQ(dial.error().Text().rfind("dial to example.test:443 failed: ", 0), 0u) << dial.error().Text();
  EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace orvane::adapter::outbound
