#include "listener/anytls/server.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "listener/listener_testing.h"
#include "transport/anytls/client.h"
#include "transport/anytls/session.h"

namespace orvane::listener::anytls {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;
using net::nettest::Settle;
namespace at = transport::anytls;
std::vector<uint8_t> Frame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  at::AppendFrame(out, cmd, sid, data);
  return out;
}

// The bytes a client sends: the preamble of `password` with `pad` bytes of padding (announced as
// `announce`), then settings, SYN 1 and the destination.
std::vector<uint8_t> ClientBytes(const std::string& password, size_t announce, size_t pad,
                                 bool session) {
  auto hash = at::PasswordSha256(password);
  std::vector<uint8_t> out(hash.begin(), hash.end());
  out.push_back(static_cast<uint8_t>(announce >> 8));
  out.push_back(static_cast<uint8_t>(announce));
  out.resize(out.size() + pad, 0);
  if (!session) return out;
  auto settings = Frame(at::kCmdSettings, 0, AsBytes("v=2\nclient=t\npadding-md5=x"));
  auto dest = netip::SocksAddr::Parse("example.com:443");
  auto syn = Frame(at::kCmdSYN, 1, {});
  auto psh = Frame(at::kCmdPSH, 1, dest.Bytes());
  for (const auto* f : {&settings, &syn, &psh}) out.insert(out.end(), f->begin(), f->end());
  return out;
}

// The authentication block as it may arrive, and whether the stream behind it reaches the tunnel.
TEST(AnyTLSServer, AuthenticationBlockInAnyNumberOfReads) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t piece;  // bytes per write (0: all at once)
    bool served;
  } cases[] = {
      {"whole block and session in one write", ClientBytes("pw-b", 30, 30, true), 0, true},
      {"one byte a write", ClientBytes("pw-b", 30, 30, true), 1, true},
      {"padding length 0", ClientBytes("pw-b", 0, 0, true), 5, true},
      {"unknown password", ClientBytes("nope", 30, 30, true), 0, false},
      {"digest and one length byte, then the end", [] {
         auto b = ClientBytes("pw-b", 0, 0, false);
         b.pop_back();
         return b;
       }(), 0, false},
      {"100 padding bytes announced, 50 sent, then the end", ClientBytes("pw-b", 100, 50, false), 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<testing::RecordingTunnel>();
    auto h = *bridge::ListenerHandler::New({.tunnel = tunnel,
                                            .type = constant::Type::kAnyTLS,
                                            .additions = {adapter::inbound::WithInName("at")}});
    auto keys = std::make_shared<Keys>();
    for (auto [user, pw] : {std::pair{"alice", "pw-a"}, std::pair{"bob", "pw-b"}}) {
      auto d = at::PasswordSha256(pw);
      keys->users[std::string(reinterpret_cast<const char*>(d.data()), d.size())] = user;
    }
    keys->padding = std::make_shared<at::PaddingHolder>();
    at::UpdatePaddingScheme(at::DefaultPaddingScheme(), *keys->padding);
    std::vector<uint8_t> answer;
    RunCo([&]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      runtime::Spawn(ex, HandleConn(b, keys, h, {}, clock::System(), std::chrono::milliseconds(300)),
                     "anytls conn");
      const size_t piece = c.piece ? c.piece : c.bytes.size();
      for (size_t off = 0; off < c.bytes.size(); off += piece) {
        const size_t n = std::min(piece, c.bytes.size() - off);
        CO_ASSERT((co_await a->Write(std::span(c.bytes).subspan(off, n))).has_value());
        co_await Settle();
      }
      // What the server says before it is done: nothing at all for a refused client (an incomplete
      // block is closed at the handshake deadline).
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await a->Read(buf);
        if (!n) break;
        answer.insert(answer.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        if (c.served && tunnel->Count() > 0) break;
      }
      (void)a->Close();
      co_await Settle();
    });
    EXPECT_EQ(tunnel->Count(), c.served ? 1u : 0u);
    if (!c.served) {
      EXPECT_TRUE(answer.empty());
      continue;
    }
    // The scheme (the client's digest differs), then the server's settings.
    ASSERT_GE(answer.size(), at::kHeaderSize);
    EXPECT_EQ(answer[0], at::kCmdUpdatePaddingScheme);
    auto m = tunnel->Records()[0];
    EXPECT_EQ(m->host, "example.com");
    EXPECT_EQ(m->dst_port, 443);
    EXPECT_EQ(m->in_user, "bob");
    EXPECT_EQ(m->in_name, "at");
    EXPECT_EQ(m->type, constant::Type::kAnyTLS);
  }
}

TEST(AnyTLSServer, RefusedSettings) {
  struct Case {
    const char* name;
    AnyTLSServer cfg;
    const char* error;
  } cases[] = {
      {"nothing to serve with", {}, "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config"},
      {"bad padding scheme", {.allow_insecure = true, .padding_scheme = "stop=x"}, "incorrect padding scheme format"},
      {"oversized padding", {.allow_insecure = true, .padding_scheme = "stop=2\n1=100-70000"}, "incorrect padding scheme format"},
      {"client auth without certificate", {.client_auth_type = "require-any", .allow_insecure = true},
       "client-auth requires certificate"},
      {"certificate and shadow-tls", {.certificate = "c", .private_key = "k", .shadow_tls = {true}},
       "security modes are mutually exclusive: certificate, shadow-tls"},
      {"shadow-tls and jls", {.shadow_tls = {true}, .jls_config = {true}},
       "security modes are mutually exclusive: shadow-tls, jls"},
  };
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .clock = clock::System()};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cfg.listen = "127.0.0.1:0";
    adapter::inbound::ListenConfig lc(nullptr, clock::System());
    auto l = Listener::New(env, lc, c.cfg, tunnel, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.error);
  }
  // Allowed without TLS: one socket per address, in order.
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  auto l = Listener::New(env, lc, {.listen = "127.0.0.1:0,127.0.0.1:0", .allow_insecure = true},
                         tunnel, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_TRUE((*l)->Close());
}

TEST(AnyTLSServerRecord, JsonText) {
  AnyTLSServer s{.enable = true, .listen = "0.0.0.0:7001", .users = {{"u", "p"}}};
  EXPECT_EQ(s.String(),
            R"({"enable":true,"listen":"0.0.0.0:7001","users":{"u":"p"},"shadow-tls":{"Enable":false},)"
            R"("res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},"jls-config":{"Enable":false}})");
}

}  // namespace
}  // namespace orvane::listener::anytls
