#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::socks5 {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;

std::vector<uint8_t> Hex(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Socks5Udp, DecodeAndEncode) {
  struct Case {
    std::vector<uint8_t> in;
    std::string err;
    std::string target;
    size_t payload = 0;
  } cases[] = {
      {Hex({0, 0, 0, 1}), "insufficient length of packet"},
      {Hex({0, 1, 0, 1, 1, 2, 3, 4, 0, 0x35}), "reserved fields should be zero"},
      {Hex({0, 0, 1, 1, 1, 2, 3, 4, 0, 0x35}), "discarding fragmented payload"},
      {Hex({0, 0, 0, 3, 9, 'a', 'b'}), "failed to read UDP header"},
      {Hex({0, 0, 0, 7, 1, 2, 3}), "failed to read UDP header"},
      {Hex({0, 0, 0, 3, 0, 0, 0x35}), "failed to read UDP header"},
      {Hex({0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35}), "", "1.2.3.4:53", 0},
      {Hex({0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35, 'x', 'y'}), "", "1.2.3.4:53", 2},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->addr.String(), c.target);
    EXPECT_EQ(r->payload.size(), c.payload);
  }
  EXPECT_EQ(EncodeUDPPacket(netip::SocksAddr(), AsBytes("x")).error().Text(), "address is invalid");
  auto enc = EncodeUDPPacket(netip::SocksAddr::Parse("10.0.0.1:53"), AsBytes("hi"));
  EXPECT_EQ(*enc, Hex({0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35, 'h', 'i'}));
}

// The server side of the handshake against scripted client bytes on a loopback pair (its local
// address is what the success reply carries).
struct HandshakeCase {
  std::string name;
  bool with_auth;
  std::vector<uint8_t> client;
  std::vector<uint8_t> want_reply_prefix;
  std::string want_err;  // empty: success
  uint8_t want_cmd = 0;
  std::string want_user;
};

TEST(Socks5Server, Handshakes) {
  const HandshakeCase cases[] = {
      {"auth server answers 05 02 to a client offering only 00", true,
       Hex({5, 1, 0, 1, 1, 'u', 1, 'p', 5, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       Hex({5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1}), "", 1, "u"},
      {"no-auth server answers 05 00 to 00 and 02", false,
       Hex({5, 2, 0, 2, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), Hex({5, 0, 5, 0, 0, 1}), "", 1, ""},
      {"no-auth server takes any credentials of a client offering only 02", false,
       Hex({5, 1, 2, 1, 3, 'b', 'o', 'b', 1, 'x', 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       Hex({5, 2, 1, 0, 5, 0, 0, 1}), "", 3, "bob"},
      {"empty user name refused before any password byte", true, Hex({5, 1, 2, 1, 0}),
       Hex({5, 2, 1, 1}), "auth failed"},
      {"wrong password", true, Hex({5, 1, 2, 1, 1, 'u', 1, 'x'}), Hex({5, 2, 1, 1}), "auth failed"},
      {"bind gets no reply", false, Hex({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), Hex({5, 0}),
       "SOCKS error: 7"},
      {"address type 5 gets no reply", false, Hex({5, 1, 0, 5, 1, 0, 5}), Hex({5, 0}),
       "SOCKS error: 8"},
      {"an empty domain name gets no reply", false, Hex({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}),
       Hex({5, 0}), "SOCKS error: 8"},
      {"request cut short", false, Hex({5, 1, 0, 5, 1, 0, 3, 10, 'a'}), Hex({5, 0}),
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> net::Task<void> {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto w = co_await pair.client->Write(c.client);
      CO_ASSERT(w.has_value());
      // Ends the client's sending so that a handshake that wants more bytes sees the end.
      co_await net::wrap::CloseWrite(pair.client);
      auto auth = c.with_auth ? component::auth::NewAuthenticator({{"u", "p"}}) : nullptr;
      auto r = co_await ServerHandshake(*pair.server, auth);
      if (c.want_err.empty()) {
        CO_ASSERT(r.has_value());
        EXPECT_EQ(r->command, c.want_cmd);
        EXPECT_EQ(r->user, c.want_user);
      } else {
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().Text(), c.want_err);
      }
      pair.server->Close();
      std::vector<uint8_t> got;
      std::array<uint8_t, 512> b;
      for (;;) {
        auto n = co_await pair.client->Read(b);
        if (!n) break;
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
      if (c.want_err.empty()) {
        EXPECT_TRUE(got.size() >= c.want_reply_prefix.size() &&
                    std::equal(c.want_reply_prefix.begin(), c.want_reply_prefix.end(), got.begin()))
            << got.size();
      } else {
        EXPECT_EQ(got, c.want_reply_prefix);
      }
    });
  }
}

TEST(Socks5Server, ConnectReplyCarriesLocalAddress) {
  const auto request = Hex({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80});
  RunCo([&]() -> net::Task<void> {
    auto pair = co_await net::nettest::LoopbackTcpPair();
    co_await pair.client->Write(request);
    auto r = co_await ServerHandshake(*pair.server, nullptr);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->target.String(), "1.2.3.4:80");
    auto got = co_await net::nettest::ReadFull(*pair.client, 2 + 10);
    CO_ASSERT(got.has_value());
    auto local = *pair.server->LocalAddr()->GetAddrPort();
    auto want = Hex({5, 0, 5, 0, 0, 1, 127, 0, 0, 1});
    want.push_back(static_cast<uint8_t>(local.port() >> 8));
    want.push_back(static_cast<uint8_t>(local.port()));
    EXPECT_EQ(*got, want);
  });
}

TEST(Socks5Client, AgainstScriptedServers) {
  struct Case {
    std::string name;
    std::vector<uint8_t> server;
    std::optional<User> user;
    std::string want_err;
  } cases[] = {
      {"success returns the bound address", Hex({5, 0, 5, 0, 0, 1, 9, 9, 9, 9, 0, 1}), std::nullopt,
       ""},
      {"refused request fails with its code", Hex({5, 0, 5, 5, 0, 1, 9, 9, 9, 9, 0, 1}),
       std::nullopt, "SOCKS error: 5"},
      {"version error", Hex({4, 0}), std::nullopt, "SOCKS version error"},
      {"method 2 without credentials", Hex({5, 2}), std::nullopt, "auth failed"},
      {"credentials rejected", Hex({5, 2, 1, 1}), User{"u", "p"}, "rejected username/password"},
      {"no acceptable method", Hex({5, 0xff}), std::nullopt, "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> net::Task<void> {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      co_await pair.server->Write(c.server);
      auto r = co_await ClientHandshake(*pair.client, netip::SocksAddr::Parse("a:1"), kCmdConnect,
                                        c.user);
      if (c.want_err.empty()) {
        CO_ASSERT(r.has_value());
        EXPECT_EQ(r->String(), "9.9.9.9:1");
      } else {
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().Text(), c.want_err);
      }
    });
  }
}

}  // namespace
}  // namespace orvane::transport::socks5
