// Our client against our server over the in-memory QUIC pair: a TCP request reaches the handler
// with the stream positioned after it, the extension answers, UDP associations in both modes, the
// id space (order, wrap, exhaustion), the 32 packets held for an id nobody named yet, and the
// Brutal negotiation table end to end, with the controller each side installed observed.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/quic/congestion/bbr/bbr_sender.h"
#include "transport/quic/congestion/brutal/brutal_sender.h"
#include "transport/quic/congestion/cubic/cubic_sender.h"
#include "transport/quic/fake/fake_quic.h"
#include "transport/shadowquic/client.h"
#include "transport/shadowquic/server.h"

namespace orvane::transport::shadowquic {
namespace {

using net::nettest::RunCo;
using net::nettest::Sleep;

// Forwards to the fake connection and notes which controller was installed last.
class Recorder final : public quic::Connection {
 public:
  explicit Recorder(quic::ConnectionPtr next) : next_(std::move(next)) {}
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<quic::StreamPtr>> OpenStream() override { return next_->OpenStream(); }
  Result<quic::StreamPtr> TryOpenStream() override { return next_->TryOpenStream(); }
  Task<Result<quic::SendStreamPtr>> OpenUniStream() override { return next_->OpenUniStream(); }
  Task<Result<quic::StreamPtr>> AcceptStream() override { return next_->AcceptStream(); }
  Task<Result<quic::ReceiveStreamPtr>> AcceptUniStream() override { return next_->AcceptUniStream(); }
  Status SendDatagram(std::span<const uint8_t> p) override { return next_->SendDatagram(p); }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override { return next_->ReceiveDatagram(); }
  Task<Status> HandshakeComplete() override { return next_->HandshakeComplete(); }
  Status CloseWithError(quic::ApplicationErrorCode code, std::string_view reason) override {
    return next_->CloseWithError(code, reason);
  }
  std::optional<quic::CloseReason> Closed() const override { return next_->Closed(); }
  quic::ConnectionState State() const override { return next_->State(); }
  quic::ConnectionStats Stats() const override { return next_->Stats(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return next_->RemoteAddr(); }
  void SetCongestionControl(quic::congestion::CongestionControlPtr cc) override {
    namespace qc = quic::congestion;
    auto* p = cc.get();
    if (dynamic_cast<qc::brutal::BrutalSender*>(p)) {
      kind = "brutal";
    } else if (dynamic_cast<qc::bbr::BbrSender*>(p)) {
      kind = "bbr";
    } else if (dynamic_cast<qc::cubic::CubicSender*>(p)) {
      kind = "cubic";
    } else {
      kind = "other";
    }
    ++installs;
    next_->SetCongestionControl(std::move(cc));
  }
  std::string kind;
  int installs = 0;

 private:
  quic::ConnectionPtr next_;
};

struct Pair {
  std::shared_ptr<Recorder> client_conn, server_conn;
  ClientPtr client;
  ServerPtr server;
  std::shared_ptr<ServerOption> option = std::make_shared<ServerOption>();
};

// The server side is served at once; the client dials the pair's client end on first use.
Pair MakePair(const net::Executor& ex, ClientOption co, std::function<void(ServerOption&)> edit = nullptr) {
  Pair p;
  quic::FakeQuicOptions fo;
  fo.max_datagram_payload = 1200;
  auto [c, s] = quic::NewFakeQuicPair(ex, fo, clock::System());
  p.client_conn = std::make_shared<Recorder>(c);
  p.server_conn = std::make_shared<Recorder>(s);
  p.option->clock = clock::System();
  p.option->congestion_controller = "cubic";
  if (edit) edit(*p.option);
  p.server = Server::ForConnections(p.option);
  runtime::Spawn(ex, [srv = p.server, conn = p.server_conn] { return srv->ServeConnection(conn); }, "serve");
  auto cc = p.client_conn;
  co.dial = [cc](const context::Context&) -> Task<Result<quic::ConnectionPtr>> { co_return quic::ConnectionPtr(cc); };
  co.clock = clock::System();
  if (co.congestion_controller.empty()) co.congestion_controller = "cubic";
  p.client = std::make_shared<Client>(std::move(co));
  return p;
}

constant::Metadata To(std::string host, uint16_t port) {
  constant::Metadata m;
  m.host = std::move(host);
  m.dst_port = port;
  return m;
}

Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await c.Read(b);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  co_return out;
}

TEST(ShadowQuicSession, TcpRequestReachesTheHandlerPositionedAfterIt) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    net::ConnPtr got;
    std::string target, user = "unset";
    auto p = MakePair(ex, {}, [&](ServerOption& o) {
      o.handle_tcp = [&](net::ConnPtr c, Addr a, std::string u) -> Status {
        got = c;
        target = a.String();
        user = u;
        return Ok();
      };
    });
    auto c = co_await p.client->DialContext(context::Background(), To("127.0.0.1", 53));
    CO_ASSERT(c);
    const std::string hello = "hello";
    CO_ASSERT(co_await (*c)->Write(net::nettest::AsBytes(hello)));
    for (int i = 0; i < 100 && !got; ++i) co_await Sleep(std::chrono::milliseconds(5));
    CO_ASSERT(got);
    EXPECT_EQ(target, "127.0.0.1:53");
    EXPECT_EQ(user, "");  // the fake pair has no JLS user
    std::vector<uint8_t> b(5);
    auto n = co_await got->Read(b);
    CO_ASSERT(n);
    EXPECT_EQ(std::string(b.begin(), b.begin() + *n), "hello");
    const std::string back = "world";
    CO_ASSERT(co_await got->Write(net::nettest::AsBytes(back)));
    (void)got->Close();
    EXPECT_EQ(co_await ReadAll(**c), "world");
    (void)(*c)->Close();
    co_await p.client->Close();
  });
}

TEST(ShadowQuicSession, ExtensionAnswersAndUnknownCommands) {
  struct Case {
    const char* name;
    Bytes request;
    std::string want;  // the answer's bytes; "stats" for the 31-byte statistics result
  } cases[] = {
      {"unknown command", {0x05, 1, 2, 3}, ""},
      {"statistics", {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}, "stats"},
      {"statistics, other sub-command", {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x01}, std::string("\x01\x00", 2)},
      {"opcode 2", {0xFF, 0, 0, 0, 0, 0, 0, 0, 2, 0x07}, std::string("\x01\x00", 2)},
      {"opcode 3 reads nothing more", {0xFF, 0, 0, 0, 0, 0, 0, 0, 3}, std::string("\x01\x00", 2)},
      {"opcode cut short", {0xFF, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto p = MakePair(ex, {});
      auto s = co_await p.client_conn->OpenStream();
      CO_ASSERT(s);
      CO_ASSERT(co_await (*s)->Write(c.request));
      CO_ASSERT(co_await (*s)->CloseWrite());
      const std::string got = co_await ReadAll(**s);
      if (c.want == "stats") {
        EXPECT_EQ(got.size(), 31u);
        EXPECT_EQ(got.substr(0, 5), std::string("\x00\x00\x00\x00\x1a", 5));
      } else {
        EXPECT_EQ(got, c.want);
      }
      (void)(*s)->Close();
      (void)p.client_conn->CloseWithError(0, "");
    });
  }
}

TEST(ShadowQuicSession, UdpAssociationsInBothModes) {
  for (bool over_stream : {false, true}) {
    SCOPED_TRACE(over_stream ? "streams" : "datagrams");
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<std::string> targets;
      ClientOption co;
      co.udp_over_stream = over_stream;
      auto p = MakePair(ex, co, [&](ServerOption& o) {
        o.handle_udp = [&, ex](Addr target, ServerUDPPacketPtr packet, std::string) {
          targets.push_back(target.String());
          std::string reply = "re:" + std::string(packet->Data().begin(), packet->Data().end());
          // Answers come from the target the client wrote to.
          runtime::Spawn(ex, [packet, reply, from = AddrToNetAddr(target)]() -> Task<void> {
            (void)co_await packet->WriteBack(net::nettest::AsBytes(reply), from);
          }, "reply");
        };
      });
      const constant::Metadata any;
      auto pc = co_await p.client->ListenPacket(context::Background(), any);
      CO_ASSERT(pc);
      const std::string big(over_stream ? 9000 : 1000, 'b');
      struct Send {
        std::string text;
        net::NetAddrPtr to;
      } sends[] = {{"one", netip::UDPAddrFrom(*netip::ParseAddrPort("1.2.3.4:5"))},
                   {"two", netip::UDPAddrFrom(*netip::ParseAddrPort("1.2.3.4:5"))},
                   {big, std::make_shared<SocksNetAddr>(netip::SocksAddr::Parse("echo.test:7"))}};
      for (const auto& s : sends) CO_ASSERT(co_await (*pc)->WriteTo(net::nettest::AsBytes(s.text), *s.to));
      std::vector<uint8_t> b(16384);
      std::map<std::string, std::string> back;
      for (int i = 0; i < 3; ++i) {
        auto r = co_await (*pc)->ReadFrom(b);
        CO_ASSERT(r);
        back[std::string(b.begin(), b.begin() + r->n).substr(0, 6)] = r->addr->String();
      }
      EXPECT_EQ(back["re:one"], "1.2.3.4:5");
      EXPECT_EQ(back["re:two"], "1.2.3.4:5");
      EXPECT_EQ(back["re:bbb"], "echo.test:7");
      EXPECT_EQ(targets, (std::vector<std::string>{"1.2.3.4:5", "1.2.3.4:5", "echo.test:7"}));
      (void)(*pc)->Close();
      co_await p.client->Close();
    });
  }
}

// The connection's end closes its associations: a read waiting then fails with the
// closed-connection error, and a later write fails too.
TEST(ShadowQuicSession, AssociationsEndWithTheConnection) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = MakePair(ex, {}, [&](ServerOption& o) { o.handle_udp = [](Addr, ServerUDPPacketPtr, std::string) {}; });
    const constant::Metadata any;
    auto pc = co_await p.client->ListenPacket(context::Background(), any);
    CO_ASSERT(pc);
    auto to = netip::UDPAddrFrom(*netip::ParseAddrPort("1.2.3.4:5"));
    CO_ASSERT(co_await (*pc)->WriteTo(net::nettest::AsBytes("x"), *to));
    runtime::Spawn(ex, [conn = p.server_conn]() -> Task<void> {
      co_await Sleep(std::chrono::milliseconds(20));
      (void)conn->CloseWithError(0, "");
    }, "close later");
    std::vector<uint8_t> b(16);
    auto r = co_await (*pc)->ReadFrom(b);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), net::ErrClosed())) << r.error().Text();
    auto w = co_await (*pc)->WriteTo(net::nettest::AsBytes("z"), *to);
    EXPECT_FALSE(w);
    co_await p.client->Close();
  });
}

TEST(ShadowQuicSession, SendIdsWrapAndRunOut) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [c, s] = quic::NewFakeQuicPair(ex, {}, clock::System());
    auto st = ConnState::New(c);
    for (uint16_t want : {0, 1, 2}) {
      auto id = st->AllocSendID();
      CO_ASSERT(id);
      EXPECT_EQ(*id, want);
    }
    const uint16_t one[] = {1};
    st->ReleaseSendIDs(one);
    // The search goes on from 3, wraps after 65535, and skips the ids still in use.
    std::vector<uint16_t> seen;
    for (int i = 0; i < 65534; ++i) {
      auto id = st->AllocSendID();
      CO_ASSERT(id);
      if (i == 0 || i == 65532 || i == 65533) seen.push_back(*id);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{3, 65535, 1}));
    auto full = st->AllocSendID();
    CO_ASSERT(!full);
    EXPECT_EQ(full.error().Text(), "shadowquic: too many udp contexts");
    const uint16_t freed[] = {40000};
    st->ReleaseSendIDs(freed);
    auto again = st->AllocSendID();
    CO_ASSERT(again);
    EXPECT_EQ(*again, 40000);
    (void)st->CloseWithError(0, "");
    (void)s->CloseWithError(0, "");
  });
}

TEST(ShadowQuicSession, ThirtyTwoPacketsWaitForTheirRecordAndTheThirtyThirdIsLost) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [c, s] = quic::NewFakeQuicPair(ex, {}, clock::System());
    auto st = ConnState::New(s);
    for (int i = 0; i < 33; ++i) {
      Bytes d = EncodeDatagram(9, Bytes{static_cast<uint8_t>(i)});
      st->FeedDatagram(9, d, 2);
    }
    EXPECT_EQ(st->PendingCount(9), 32u);
    auto control = co_await c->OpenStream();
    CO_ASSERT(control);
    auto a = Association::New(st, *control, UdpMode::kDatagram, clock::System());
    st->StoreRecv(9, a, netip::SocksAddr::Parse("9.9.9.9:9"));
    EXPECT_EQ(st->PendingCount(9), 0u);
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 32; ++i) {
      auto r = co_await a->ReadFrom(b);
      CO_ASSERT(r);
      EXPECT_EQ(b[0], i);
      EXPECT_EQ(r->addr->String(), "9.9.9.9:9");
    }
    (void)a->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(30));
    auto none = co_await a->ReadFrom(b);
    CO_ASSERT(!none);
    EXPECT_TRUE(Is(none.error(), net::ErrDeadlineExceeded()));
    (void)a->Close();
    (void)st->CloseWithError(0, "");
    (void)c->CloseWithError(0, "");
  });
}

// The negotiation as the client and the server settle it; both start on "cubic".
TEST(ShadowQuicSession, BrutalNegotiationTable) {
  struct Case {
    const char* name;
    uint64_t client_send, client_recv;
    uint64_t server_r, server_s;
    bool ignore;
    std::string client_kind, server_kind;
  } cases[] = {
      {"server sends at the client's rx; client gets no rate", 0, 12500000, 6250000, 0, false, "bbr", "brutal"},
      {"client announces no rx", 10000000, 0, 6250000, 0, false, "bbr", "bbr"},
      {"server without rx ignoring the client", 10000000, 20000000, 0, 0, true, "bbr", "bbr"},
      {"server refuses a client without rx", 10000000, 0, 6250000, 0, true, "cubic", "cubic"},
      {"both rates", 10000000, 20000000, 5000000, 0, false, "brutal", "brutal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      ClientOption co;
      co.send_bps = c.client_send;
      co.receive_bps = c.client_recv;
      auto p = MakePair(ex, co, [&](ServerOption& o) {
        o.brutal.receive_bps = c.server_r;
        o.brutal.send_bps = c.server_s;
        o.brutal.ignore_client_bandwidth = c.ignore;
      });
      EXPECT_TRUE(p.client->BrutalEnabled());
      // The first use dials and starts the negotiation beside the first stream.
      const constant::Metadata any;
      auto pc = co_await p.client->ListenPacket(context::Background(), any);
      CO_ASSERT(pc);
      const int want_client = c.client_kind == "cubic" ? 1 : 2;
      const int want_server = c.server_kind == "cubic" ? 1 : 2;
      for (int i = 0; i < 200 && (p.client_conn->installs < want_client || p.server_conn->installs < want_server);
           ++i) {
        co_await Sleep(std::chrono::milliseconds(5));
      }
      // A refusal shows as the stream ending; give the client time to finish.
      co_await Sleep(std::chrono::milliseconds(30));
      EXPECT_EQ(p.client_conn->kind, c.client_kind);
      EXPECT_EQ(p.server_conn->kind, c.server_kind);
      EXPECT_EQ(p.client_conn->installs, want_client);
      EXPECT_EQ(p.server_conn->installs, want_server);
      (void)(*pc)->Close();
      co_await p.client->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::shadowquic
