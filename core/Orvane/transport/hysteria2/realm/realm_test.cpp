#include "transport/hysteria2/realm/realm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/net/pipe.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"
#include "hub/route/server.h"
#include "listener/realm/server.h"
#include "log/log_testing.h"

namespace orvane::transport::hysteria2::realm {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 5769, section 2.2: the sample IPv4 response (SOFTWARE, XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY, FINGERPRINT) for 192.0.2.1:32853.
const char* kRfc5769V4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";

TEST(Stun, ReadsTheMappedAddressAndRefusesWhatIsNotAnAnswerToUs) {
  const auto v4 = FromHex(kRfc5769V4);
  StunTxID rfc_id{};
  std::copy(v4.begin() + 8, v4.begin() + 20, rfc_id.begin());
  auto got = ParseBindingResponse(v4, rfc_id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->String(), "192.0.2.1:32853");

  const StunTxID id = NewStunTxID();
  auto v6 = EncodeBindingSuccess(id, netip::MustParseAddrPort("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
  auto got6 = ParseBindingResponse(v6, id);
  ASSERT_TRUE(got6) << got6.error().Text();
  EXPECT_EQ(got6->String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  // MAPPED-ADDRESS alone (old servers): 10.1.2.3:4660 in the clear.
  auto head = [&](uint16_t type, std::string_view attrs) {
    auto a = FromHex(attrs);
    std::vector<uint8_t> m(20 + a.size());
    m[0] = static_cast<uint8_t>(type >> 8);
    m[1] = static_cast<uint8_t>(type);
    m[2] = static_cast<uint8_t>(a.size() >> 8);
    m[3] = static_cast<uint8_t>(a.size());
    m[4] = 0x21, m[5] = 0x12, m[6] = 0xa4, m[7] = 0x42;
    for (size_t i = 0; i < id.size(); ++i) m[8 + i] = id[i];
    for (size_t i = 0; i < a.size(); ++i) m[20 + i] = a[i];
    return m;
  };
  auto plain = ParseBindingResponse(head(0x0101, "00010008000112340a010203"), id);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->String(), "10.1.2.3:4660");

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    const char* error;
  } cases[] = {
      {"another transaction", v4, "stun: answer to another transaction"},
      {"error answer", head(0x0111, "0009000c000004016e6f206163636573"),
       "stun: binding refused: 401 no acces"},
      {"no address", head(0x0101, "8022000474657374"), "stun: answer without a mapped address"},
      {"attribute past the end", head(0x0101, "00200010000112340a010203"),
       "stun: malformed message"},
      {"short XOR-MAPPED-ADDRESS", head(0x0101, "0020000400011234"),
       "stun: malformed XOR-MAPPED-ADDRESS"},
      {"unknown family", head(0x0101, "002000080003123400000000"),
       "stun: malformed XOR-MAPPED-ADDRESS"},
      {"a request", head(0x0001, ""), "stun: not a binding answer"},
      {"cut", std::vector<uint8_t>(v4.begin(), v4.end() - 4), "stun: malformed message"},
  };
  for (const auto& c : cases) {
    auto r = ParseBindingResponse(c.msg, id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // Requests and answers are STUN; a QUIC long header (top bits 11) and a punch are not.
  EXPECT_TRUE(LooksLikeStun(EncodeBindingRequest(id)));
  std::vector<uint8_t> quic = EncodeBindingRequest(id);
  quic[0] = 0xc0;
  EXPECT_FALSE(LooksLikeStun(quic));
  PunchNonce n{};
  PunchKey k{};
  EXPECT_FALSE(LooksLikeStun(EncodePunch(PunchDirection::kToServer, n, k)));
}

TEST(Punch, OnlyTheRightKeyNonceAndDirectionPass) {
  PunchNonce nonce{}, other{};
  PunchKey key{}, wrong{};
  for (size_t i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(i), other[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(7 * i), wrong[i] = static_cast<uint8_t>(7 * i + 1);
  const auto to_server = EncodePunch(PunchDirection::kToServer, nonce, key);
  ASSERT_EQ(to_server.size(), kPunchSize);
  EXPECT_TRUE(VerifyPunch(to_server, PunchDirection::kToServer, nonce, key));
  EXPECT_FALSE(VerifyPunch(to_server, PunchDirection::kToServer, nonce, wrong));
  EXPECT_FALSE(VerifyPunch(to_server, PunchDirection::kToServer, other, key));
  // A client's own datagram reflected back is no answer.
  EXPECT_FALSE(VerifyPunch(to_server, PunchDirection::kToClient, nonce, key));
  auto flipped = to_server;
  flipped.back() ^= 1;
  EXPECT_FALSE(VerifyPunch(flipped, PunchDirection::kToServer, nonce, key));
  EXPECT_EQ(*PunchNonceOf(to_server, PunchDirection::kToServer), nonce);
  EXPECT_FALSE(PunchNonceOf(std::span(to_server).first(52), PunchDirection::kToServer));
}

TEST(EventDecoder, SplitsEventsAcrossReads) {
  const std::string stream =
      ": comment\nevent: punch\ndata: {\"a\":1}\n\nevent: heartbeat_ack\r\ndata: {\"ttl\":60}\r\n\r\n"
      "data: one\ndata: two\nid: 7\n\n";
  for (size_t piece : {size_t{1}, size_t{5}, stream.size()}) {
    EventDecoder d;
    std::vector<Event> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(at, piece), got));
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0].kind, "punch");
    EXPECT_EQ(got[0].data, "{\"a\":1}");
    EXPECT_EQ(got[1].kind, "heartbeat_ack");
    EXPECT_EQ(got[1].data, "{\"ttl\":60}");
    EXPECT_EQ(got[2].kind, "message");
    EXPECT_EQ(got[2].data, "one\ntwo");
  }
  EventDecoder d;
  std::vector<Event> got;
  EXPECT_FALSE(d.Feed(std::string(kMaxEventLine + 1, 'x'), got)) << "an endless line is refused";
}

TEST(ServiceURL, SchemesPortsAndPrefixes) {
  struct Case {
    const char* url;
    bool ok, tls;
    const char* address;
    const char* prefix;
  } cases[] = {
      {"https://realm.example", true, true, "realm.example:443", ""},
      {"http://127.0.0.1:8080/", true, false, "127.0.0.1:8080", ""},
      {"https://[2001:db8::1]:8443/api/", true, true, "[2001:db8::1]:8443", "/api"},
      {"http://[::1]", true, false, "[::1]:80", ""},
      {"ftp://realm.example", false, false, "", ""},
      {"http://:80", false, false, "", ""},
      {"http://a:99999", false, false, "", ""},
      {"http://u:p@a", false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseServiceURL(c.url);
    ASSERT_EQ(static_cast<bool>(u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->Address(), c.address) << c.url;
    EXPECT_EQ(u->prefix, c.prefix) << c.url;
  }
}

// A registered server on the engine's clock: the realm service (on pipes) and a STUN responder
// (on loopback UDP) run on one thread, the test moves the manual clock.
class AgentOnManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clock::ManualClock>();
    auto svc = listener::realm::Service::New(
        {.token = "tok", .realm_name_pattern = listener::realm::kDefaultNamePattern}, clock_);
    ASSERT_TRUE(svc);
    svc_ = *svc;
    auto ex = io_.get_executor();
    http_ = std::make_shared<hub::route::Server>(
        nullptr, svc_, clock_, [ex] { return net::Executor(ex); },
        hub::route::ServerOptions{.head_timeout = 1h, .body_timeout = 1h, .idle_timeout = 1h});
    auto stun = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock_);
    auto sock = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock_);
    ASSERT_TRUE(stun && sock);
    stun_ = *stun;
    raw_ = *sock;
    runtime::Spawn(ex, StunLoop(stun_), "test stun");
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    (void)stun_->Close();
    (void)raw_->Close();
    svc_->Shutdown();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  static net::Task<void> StunLoop(std::shared_ptr<net::UDPConn> pc) {
    std::vector<uint8_t> buf(1500);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return;
      auto h = ReadStunHeader(std::span(buf).first(r->n));
      if (!h || h->type != kStunBindingRequest) continue;
      const auto answer = EncodeBindingSuccess(h->id, *r->addr->GetAddrPort());
      (void)co_await pc->WriteTo(answer, *r->addr);
    }
  }
  // Reads the shared socket as the QUIC listener would.
  static net::Task<void> Reader(std::shared_ptr<SharedSocket> s) {
    std::vector<uint8_t> buf(1500);
    for (;;) {
      auto r = co_await s->ReadFrom(buf);
      if (!r) co_return;
    }
  }
  void StartAgent() {
    auto ex = io_.get_executor();
    ApiConfig ac;
    ac.url = *ParseServiceURL("http://realm.test");
    ac.token = "tok";
    ac.realm_id = "home";
    auto clock = clock_;
    auto http = http_;
    ac.dial = [ex, clock, http](const context::Context&,
                                const std::string&) -> net::Task<Result<net::ConnPtr>> {
      auto pipe = net::Pipe(ex, clock, 1 << 20);
      auto client = pipe.first, server = pipe.second;
      runtime::Spawn(ex, [http, server] { return http->ServeConn(server); }, "test serve");
      co_return client;
    };
    Settings s;
    s.api = std::make_shared<Api>(ac);
    s.stun_servers = {stun_->LocalAddrPort().String()};
    s.clock = clock_;
    auto shared = std::make_shared<SharedSocket>(raw_);
    runtime::Spawn(ex, Reader(shared), "test reader");
    agent_ = ServerAgent::Start(s, shared);
  }
  template <class F>
  bool Eventually(F f) {
    return testsupport::WaitUntil(f, 2s, 5ms);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<clock::ManualClock> clock_;
  listener::realm::ServicePtr svc_;
  std::shared_ptr<hub::route::Server> http_;
  std::shared_ptr<net::UDPConn> stun_, raw_;
  std::shared_ptr<ServerAgent> agent_;
};

TEST_F(AgentOnManualClock, HeartbeatsKeepTheSessionAndALostOneRegistersAgain) {
  log::testing::LogRecorder rec;
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return agent_->Registered() && svc_->Sessions() == 1; }));
  // Three minutes in heartbeat steps: the service would drop a silent session after 60 s. Each
  // step waits for the agent's pause to the next heartbeat, then for the service to take it.
  auto paused = [&] {
    const auto pending = clock_->Pending();
    return std::count(pending.begin(), pending.end(), clock_->Now() + kHeartbeatPeriod) > 0;
  };
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(Eventually(paused)) << "step " << i;
    clock_->Advance(kHeartbeatPeriod);
    ASSERT_TRUE(rec.WaitFor("[RealmServer] heartbeat realm=home ", true)) << "step " << i;
    (void)svc_->Reap();
    ASSERT_EQ(svc_->Sessions(), 1u) << "after " << (i + 1) * kHeartbeatPeriod.count() << " s";
  }
  // The service forgets every session: the next heartbeat is refused and the agent registers
  // anew (after its pause).
  svc_->Shutdown();
  ASSERT_EQ(svc_->Sessions(), 0u);
  bool again = false;
  for (int i = 0; i < 20 && !again; ++i) {
    clock_->Advance(kHeartbeatPeriod);
    again = Eventually([&] { return svc_->Sessions() == 1; });
  }
  EXPECT_TRUE(again) << "the agent did not register again";
}

TEST_F(AgentOnManualClock, AClientPunchesThroughTheRegisteredServer) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return agent_->Registered(); }));
  auto ex = io_.get_executor();
  auto client_sock = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock_);
  ASSERT_TRUE(client_sock);
  ApiConfig ac;
  ac.url = *ParseServiceURL("http://realm.test");
  ac.token = "tok";
  ac.realm_id = "home";
  auto clock = clock_;
  auto http = http_;
  ac.dial = [ex, clock, http](const context::Context&,
                              const std::string&) -> net::Task<Result<net::ConnPtr>> {
    auto pipe = net::Pipe(ex, clock, 1 << 20);
    auto client = pipe.first, server = pipe.second;
    runtime::Spawn(ex, [http, server] { return http->ServeConn(server); }, "test serve");
    co_return client;
  };
  Settings s;
  s.api = std::make_shared<Api>(ac);
  s.stun_servers = {stun_->LocalAddrPort().String()};
  s.clock = clock_;
  std::atomic<bool> done{false};
  Result<netip::AddrPort> peer = Fail("not run");
  runtime::Spawn(
      ex,
      [&]() -> net::Task<void> {
        peer = co_await ClientRendezvous(context::Background(), s, **client_sock);
        done = true;
      },
      "test client");
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(peer->String(), raw_->LocalAddrPort().String());
  EXPECT_EQ(agent_->Punches(), 1u);
  (void)(*client_sock)->Close();
}

}  // namespace
}  // namespace orvane::transport::hysteria2::realm
