// The listener's TLS server choice: the hello peek over records as they may come (split, wrong
// type, oversized), and over loopback the server a client gets: ECH hellos the own server (inner
// hello taken, tickets resumed, no ALPN when the listener has none), other hellos OpenSSL's.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/client/server_tls.h"

namespace orvane::component::tls::client {
namespace {

using net::Task;
using net::nettest::RunCo;

Bytes Record(uint8_t type, std::span<const uint8_t> body) {
  Bytes r = {type, 3, 1, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HelloPeek, RecordsUpToTheWholeHello) {
  Bytes hello = {1, 0, 0, 40};
  hello.resize(44, 0x5a);
  const auto half = std::span<const uint8_t>(hello).first(10), rest = std::span<const uint8_t>(hello).subspan(10);
  Bytes huge = {1, 0x02, 0x00, 0x01};  // longer than any handshake message this server reads
  Bytes server_hello = hello;
  server_hello[0] = 2;
  struct Case {
    const char* name;
    Bytes flight;
    HelloPeek::Kind want;
  } cases[] = {
      {"one record", Record(22, hello), HelloPeek::kHello},
      {"one record and application data after it", Join({Record(22, hello), Record(23, hello)}), HelloPeek::kHello},
      {"split over two records", Join({Record(22, half), Record(22, rest)}), HelloPeek::kHello},
      {"first record of two", Record(22, half), HelloPeek::kNeedMore},
      {"a header only", Bytes{22, 3, 1, 0, 44}, HelloPeek::kNeedMore},
      {"nothing yet", Bytes{}, HelloPeek::kNeedMore},
      {"application data", Record(23, hello), HelloPeek::kNotHello},
      {"not TLS", Bytes{'G', 'E', 'T', ' ', '/', ' '}, HelloPeek::kNotHello},
      {"record version 2", Bytes{22, 2, 0, 0, 4, 1, 0, 0, 0}, HelloPeek::kNotHello},
      {"empty record", Join({Record(22, {}), Record(22, hello)}), HelloPeek::kNotHello},
      {"oversized record", Bytes{22, 3, 1, 0x40, 0x01}, HelloPeek::kNotHello},
      {"server hello", Record(22, server_hello), HelloPeek::kNotHello},
      {"hello longer than allowed", Record(22, huge), HelloPeek::kNotHello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PeekClientHello(c.flight);
    EXPECT_EQ(p.kind, c.want);
    if (c.want == HelloPeek::kHello) {
      EXPECT_EQ(p.message, hello);
    }
  }
}

struct Fixture {
  Bytes priv, pub, config;
  std::shared_ptr<const ServerTLS> server;
  Bytes List() const {
    Writer w;
    w.PutPrefixed(2, config);
    return w.Take();
  }
};

Fixture MakeServer(std::vector<std::string> alpn) {
  Fixture f;
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  f.priv.resize(32);
  f.pub.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(p, f.priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(p, f.pub.data(), &n);
  EVP_PKEY_free(p);
  Writer c;
  c.U8(2);
  c.U16(0x0020);
  c.PutPrefixed(2, f.pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(0);
  c.PutPrefixed(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("public.test"), 11));
  c.U16(0);
  Writer w;
  w.U16(0xfe0d);
  w.PutPrefixed(2, c.bytes());
  f.config = w.Take();
  auto gen = ca::NewRandomTLSKeyPair("p256");
  auto cfg = std::make_shared<ServerConfig>();
  auto kp = ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  EXPECT_TRUE(kp);
  cfg->certificate = [kp = *kp]() -> Result<ca::KeyPair> { return kp; };
  cfg->clock = clock::System();
  cfg->next_protos = std::move(alpn);
  std::vector<EncryptedClientHelloKey> keys = {{f.config, f.priv, false}};
  cfg->encrypted_client_hello_keys = [keys] { return keys; };
  f.server = std::make_shared<const ServerTLS>(cfg);
  return f;
}

struct Seen {
  bool own_server = false, accepted = false, resumed = false;
  std::string alpn, echoed;
  Status status = Ok();
};

// One connection of our client (ECH with list unless empty) to the server, "hello" echoed.
Seen Exchange(const ServerTLS& server, const std::shared_ptr<const Config>& cfg) {
  Seen seen;
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto pair = co_await net::nettest::LoopbackTcpPair();
    runtime::Spawn(ex, [&seen, &server, raw = pair.server]() -> Task<void> {
      auto c = co_await server.Accept(raw);
      if (!c) co_return;
      seen.own_server = dynamic_cast<ServerConn*>(c->get()) != nullptr;
      auto got = co_await net::nettest::ReadFull(**c, 5);
      if (got) (void)co_await (*c)->Write(*got);
      (void)co_await net::nettest::ReadFull(**c, 1);  // until the client goes
      (void)(*c)->Close();
    }, "echo");
    auto t = Conn::New(pair.client, cfg);
    seen.status = co_await t->Handshake();
    if (seen.status && co_await t->Write(net::nettest::AsBytes("hello"))) {
      auto got = co_await net::nettest::ReadFull(*t, 5);
      if (got) seen.echoed.assign(got->begin(), got->end());
      co_await net::nettest::Settle();  // the ticket that follows
    }
    seen.accepted = t->ConnectionState().ech_accepted;
    seen.resumed = t->ConnectionState().resumed;
    seen.alpn = t->ConnectionState().negotiated_protocol;
    (void)t->Close();
    co_await net::nettest::Settle();
  });
  return seen;
}

std::shared_ptr<Config> ClientCfg(Bytes list, std::vector<std::string> alpn) {
  auto tls = std::make_shared<ca::ClientConfig>();
  tls->clock = clock::System();
  tls->server_name = "inner.test";
  tls->insecure_skip_verify = true;
  tls->next_protos = std::move(alpn);
  auto cfg = std::make_shared<Config>();
  cfg->tls = tls;
  cfg->ech_config_list = std::move(list);
  cfg->sessions = NewMemorySessionCache();
  return cfg;
}

TEST(ServerTLS, EchHellosGetTheOwnServerOthersOpenSSL) {
  const Fixture f = MakeServer({});
  auto ech = ClientCfg(f.List(), {"h2"});
  Seen first = Exchange(*f.server, ech);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_TRUE(first.own_server);
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.echoed, "hello");
  EXPECT_EQ(first.alpn, "") << "a listener without ALPN chose one";
  EXPECT_FALSE(first.resumed);
  // A client holding a ticket of the first connection: our client offers none under ECH (it
  // would have to go inside the sealed hello), and the second handshake is a full one again.
  Seen second = Exchange(*f.server, ech);
  ASSERT_TRUE(second.status) << second.status.error().Text();
  EXPECT_TRUE(second.own_server && second.accepted);
  EXPECT_FALSE(second.resumed);
  EXPECT_EQ(second.echoed, "hello");

  Seen plain = Exchange(*f.server, ClientCfg({}, {"h2"}));
  ASSERT_TRUE(plain.status) << plain.status.error().Text();
  EXPECT_FALSE(plain.own_server);
  EXPECT_FALSE(plain.accepted);
  EXPECT_EQ(plain.echoed, "hello");

  // A listener with ALPN picks by its own preference on both servers.
  const Fixture h = MakeServer({"http/1.1", "h2"});
  for (bool with_ech : {true, false}) {
    SCOPED_TRACE(with_ech ? "ECH" : "no ECH");
    Seen s = Exchange(*h.server, ClientCfg(with_ech ? h.List() : Bytes{}, {"h2", "http/1.1"}));
    ASSERT_TRUE(s.status) << s.status.error().Text();
    EXPECT_EQ(s.own_server, with_ech);
    EXPECT_EQ(s.alpn, "http/1.1");
  }
}

// The own server over records with the tickets a listener gives it: a client's second connection
// resumes from the first one's ticket.
TEST(ServerTLS, RecordServerResumesFromItsTickets) {
  auto gen = ca::NewRandomTLSKeyPair("p256");
  auto kp = ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  ASSERT_TRUE(kp);
  auto own = std::make_shared<QuicServerConfig>();
  own->certificate = *kp;
  own->stream = true;
  own->clock = clock::System();
  own->tickets = std::make_shared<TicketKeeper>(own->clock);
  auto cfg = ClientCfg({}, {});
  for (bool want_resumed : {false, true}) {
    SCOPED_TRACE(want_resumed ? "second connection" : "first connection");
    bool resumed = false, server_resumed = false;
    std::string echoed;
    RunCo([&]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto srv = ServerConn::New(pair.server, own);
      runtime::Spawn(ex, [srv, &server_resumed]() -> Task<void> {
        auto got = co_await net::nettest::ReadFull(*srv, 5);
        server_resumed = srv->Handshaker().Resumed();
        if (got) (void)co_await srv->Write(*got);
        (void)co_await net::nettest::ReadFull(*srv, 1);
        (void)srv->Close();
      }, "echo");
      auto t = Conn::New(pair.client, cfg);
      if (co_await t->Write(net::nettest::AsBytes("hello"))) {
        auto got = co_await net::nettest::ReadFull(*t, 5);
        if (got) echoed.assign(got->begin(), got->end());
        co_await net::nettest::Settle();
      }
      resumed = t->ConnectionState().resumed;
      (void)t->Close();
      co_await net::nettest::Settle();
    });
    EXPECT_EQ(echoed, "hello");
    EXPECT_EQ(resumed, want_resumed);
    EXPECT_EQ(server_resumed, want_resumed);
  }
}

}  // namespace
}  // namespace orvane::component::tls::client
