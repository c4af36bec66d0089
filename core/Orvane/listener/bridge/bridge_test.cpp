#include "listener/bridge/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "log/log.h"
#include "listener/listener_testing.h"

namespace orvane::listener::bridge {
namespace {

namespace inbound = adapter::inbound;
namespace asio = boost::asio;

template <class T>
T Await(asio::io_context& io, Task<T> t) {
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// A packet connection that hands out queued datagrams, then fails with the given error; it
// records what is written to it.
class QueuePacketConn final : public net::PacketConn {
 public:
  QueuePacketConn(asio::io_context& io, std::deque<std::pair<std::string, std::string>> in,
                  Error end)
      : ex_(io.get_executor()), in_(std::move(in)), end_(std::move(end)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail("unused");
  }
  Task<Result<net::Datagram>> WaitReadFrom() override {
    if (in_.empty()) co_return Fail(end_);
    auto [to, data] = in_.front();
    in_.pop_front();
    net::Datagram d;
    d.data = buf::Buffer::New(data.size());
    d.data.Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    d.addr = netip::SocksAddr::Parse(to).PacketNetAddr();
    co_return d;
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    written.emplace_back(a.String(), std::string(b.begin(), b.end()));
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override {
    return std::make_shared<netip::SockAddr>("udp", netip::MustParseAddrPort("127.0.0.1:8388"));
  }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  std::vector<std::pair<std::string, std::string>> written;

 private:
  net::Executor ex_;
  std::deque<std::pair<std::string, std::string>> in_;
  Error end_;
};

// Keeps every packet it is given.
class KeepTunnel final : public testing::RecordingTunnel {
 public:
  std::vector<constant::UDPPacketPtr> packets;
 protected:
  void ServePacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    packets.push_back(std::move(p));
  }
};

netip::NetAddrPtr Src() {
  return std::make_shared<netip::SockAddr>("udp", netip::MustParseAddrPort("10.0.0.7:5000"));
}

TEST(Bridge, AdditionsApplyInOrderAndTheUserComesLast) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({.tunnel = tunnel,
                                  .type = constant::Type::kShadowsocks,
                                  .additions = {inbound::WithInName("handler"),
                                                inbound::WithSpecialRules("rules-1")}});
  struct Case {
    const char* name;
    Additions ctx;
    std::optional<std::string> user;
    std::string in_name, rules, in_user;
  } cases[] = {
      {"handler only", {}, std::nullopt, "handler", "rules-1", ""},
      {"context after handler", {inbound::WithInName("ctx")}, std::nullopt, "ctx", "rules-1", ""},
      {"user after context",
       {inbound::WithInUser("from-ctx"), inbound::WithSpecialRules("rules-2")},
       "auth-user", "handler", "rules-2", "auth-user"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = std::make_shared<QueuePacketConn>(
        io, std::deque<std::pair<std::string, std::string>>{{"1.2.3.4:53", "q"}}, net::ErrEOF());
    ConnContext ctx{.additions = c.ctx, .user = c.user};
    auto st = Await(io, h->NewPacketConnection(ctx, pc, {.source = Src()}));
    EXPECT_TRUE(st) << "end of stream is the normal end of a session";
    auto m = tunnel->Records().back();
    EXPECT_EQ(m->in_name, c.in_name);
    EXPECT_EQ(m->special_rules, c.rules);
    EXPECT_EQ(m->in_user, c.in_user);
    EXPECT_EQ(m->type, constant::Type::kShadowsocks);
    EXPECT_EQ(m->dst_port, 53);
  }
}

TEST(Bridge, SessionKeysAreUUIDsAndRepliesFailOnceTheSessionEnded) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({.tunnel = tunnel, .type = constant::Type::kTrojan});
  asio::io_context io;
  std::vector<std::shared_ptr<QueuePacketConn>> conns;
  for (int i = 0; i < 2; ++i) {
    conns.push_back(std::make_shared<QueuePacketConn>(
        io,
        std::deque<std::pair<std::string, std::string>>{{"1.2.3.4:53", "a"},
                                                        {"example.com:80", "b"}},
        net::ErrClosed()));
    EXPECT_TRUE(Await(io, h->NewPacketConnection({}, conns.back(), {.source = Src()})));
  }
  ASSERT_EQ(tunnel->packets.size(), 4u);
  // One key per session, whatever the destinations; a fresh one for the next session.
  const auto k0 = tunnel->packets[0]->LocalAddr()->String();
  EXPECT_EQ(k0.size(), 36u);
  EXPECT_TRUE(utils::ParseUUID(k0).has_value());
  EXPECT_EQ(tunnel->packets[0]->LocalAddr()->Network(), "Trojan");
  EXPECT_EQ(tunnel->packets[1]->LocalAddr()->String(), k0);
  EXPECT_NE(tunnel->packets[2]->LocalAddr()->String(), k0);
  EXPECT_EQ(tunnel->packets[0]->LocalAddr()->RawAddr()->String(), "10.0.0.7:5000");
  // A domain destination reaches the tunnel as a name.
  EXPECT_EQ(tunnel->Records()[1]->host, "example.com");
  EXPECT_EQ(tunnel->Records()[1]->dst_port, 80);

  struct Reply {
    const char* name;
    netip::NetAddrPtr addr;
    const char* error;
  } replies[] = {
      {"no address", nullptr, "address is invalid"},
      {"session over",
       std::make_shared<netip::SockAddr>("udp", netip::MustParseAddrPort("1.2.3.4:53")),
       "writeBack to closed connection"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> b = {1};
    auto w = Await(io, tunnel->packets[0]->WriteBack(b, r.addr));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), r.error);
  }
  EXPECT_TRUE(conns[0]->written.empty());
}

TEST(Bridge, ReservedNamesAreSpecialExactly) {
  struct Case {
    std::string name;
    bool special;
  } cases[] = {{"sp.mux.sing-box.arpa", true},    {"v1.mux.cool", true},
               {"sp.udp-over-tcp.arpa", true},    {"sp.v2.udp-over-tcp.arpa", true},
               {"SP.MUX.SING-BOX.ARPA", false},   {"v1.mux.cool.", false},
               {"", false},                       {"example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(ListenerHandler::IsSpecialFqdn(c.name), c.special) << c.name;
  // A handler copy of another type keeps its id and additions.
  auto h = *ListenerHandler::New({.type = constant::Type::kShadowsocks});
  auto m = h->TypeMutation(constant::Type::kVmess);
  EXPECT_EQ(m->Config().type, constant::Type::kVmess);
  EXPECT_EQ(h->Config().type, constant::Type::kShadowsocks);
  EXPECT_EQ(m->HandlerId(), h->HandlerId());
}

// What a server's failures look like to the user: a UDP-over-TCP request that cannot be read
// names what failed, and a failure reported to the handler is a warning naming the inbound.
TEST(Bridge, FailuresReadAsTheInboundsWarnings) {
  asio::io_context io;
  auto h = *ListenerHandler::New({.tunnel = std::make_shared<KeepTunnel>(),
                                  .type = constant::Type::kVmess});
  auto [client, server] = net::Pipe(io.get_executor(), clock::System());
  (void)client->Close();  // the stream ends before its request
  auto st = Await(io, h->NewConnection({}, server,
                                       {.source = Src(),
                                        .destination = netip::SocksAddr::Parse(
                                            "sp.v2.udp-over-tcp.arpa:0")}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("read UoT request: ", 0), 0u) << st.error().Text();

  auto sub = log::Subscribe();
  auto logged = [&, n = 0]() mutable {
    const std::string marker = "bridge-test-marker-" + std::to_string(++n);
    log::Infoln("%s", marker);
    std::vector<log::Event> out;
    for (;;) {
      auto e = sub->ReceiveFor(std::chrono::seconds(20));
      if (!e || e->payload == marker) break;
      out.push_back(*e);
    }
    return out;
  };
  // A socket server's special destination that fails has nobody to tell: its stream just ends.
  auto [client2, server2] = net::Pipe(io.get_executor(), clock::System());
  (void)client2->Close();
  Await(io, h->HandleSocket(netip::SocksAddr::Parse("sp.v2.udp-over-tcp.arpa:0"), server2, {}));
  EXPECT_TRUE(logged().empty());

  h->NewError(Error::New("handshake went wrong"));
  auto seen = logged();
  log::UnSubscribe(sub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::LogLevel::kWarning);
  EXPECT_EQ(seen[0].payload, "Vmess listener get error: handshake went wrong");
}

// A datagram session that ends the ordinary way (the client went, the context ended) ends without
// an error; any other read failure is the session's error.
TEST(Bridge, OrdinarySessionEndsAreNoErrors) {
  auto h = *ListenerHandler::New({.tunnel = std::make_shared<KeepTunnel>(),
                                  .type = constant::Type::kVmess});
  struct Case {
    const char* name;
    Error end;
    bool ordinary;
  } cases[] = {
      {"end of stream", net::ErrEOF(), true},
      {"closed", net::ErrClosed(), true},
      {"reset by the client", Error::FromCode(std::make_error_code(std::errc::connection_reset)),
       true},
      {"broken pipe", Error::FromCode(std::make_error_code(std::errc::broken_pipe)), true},
      {"context canceled", context::Canceled(), true},
      {"context deadline", context::DeadlineExceeded(), true},
      {"another failure", Error::New("bad frame"), false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = std::make_shared<QueuePacketConn>(
        io, std::deque<std::pair<std::string, std::string>>{}, c.end);
    auto st = Await(io, h->NewPacketConnection({}, pc, {.source = Src()}));
    EXPECT_EQ(static_cast<bool>(st), c.ordinary) << (st ? "" : st.error().Text());
  }
}

}  // namespace
}  // namespace orvane::listener::bridge
