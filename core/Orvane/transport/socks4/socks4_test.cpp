#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::socks4 {
namespace {

using net::nettest::RunCo;

std::vector<uint8_t> Bytes(std::initializer_list<int> head, std::string_view rest = {}) {
  std::vector<uint8_t> v(head.begin(), head.end());
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

TEST(Socks4Server, Requests) {
  struct Case {
    std::string name;
    std::vector<uint8_t> client;
    bool with_auth;
    std::string want_target;
    std::string want_user;
    std::string want_err;
    std::vector<uint8_t> want_reply;
  } cases[] = {
      {"plain request with user id", Bytes({4, 1, 0, 80, 1, 2, 3, 4}, std::string("alice\0", 6)),
       false, "1.2.3.4:80", "alice", "", Bytes({0, 0x5a, 0, 80, 1, 2, 3, 4})},
      {"4a request names a host", Bytes({4, 1, 1, 0xbb, 0, 0, 0, 1}, std::string("\0abc\0", 5)),
       false, "abc:443", "", "", Bytes({0, 0x5a, 1, 0xbb, 0, 0, 0, 1})},
      {"0.0.0.0 is no 4a marker", Bytes({4, 1, 0, 80, 0, 0, 0, 0}, std::string("\0", 1)), false,
       "0.0.0.0:80", "", "", Bytes({0, 0x5a, 0, 80, 0, 0, 0, 0})},
      {"empty 4a host falls back to the marker",
       Bytes({4, 1, 0, 80, 0, 0, 0, 7}, std::string("\0\0", 2)), false, "0.0.0.7:80", "", "",
       Bytes({0, 0x5a, 0, 80, 0, 0, 0, 7})},
      {"4a host with a colon is bracketed",
       Bytes({4, 1, 0, 80, 0, 0, 0, 1}, std::string("\0::1\0", 5)), false, "[::1]:80", "", "",
       Bytes({0, 0x5a, 0, 80, 0, 0, 0, 1})},
      {"user id of 256 bytes", Bytes({4, 1, 0, 80, 1, 2, 3, 4}, std::string(256, 'u') + '\0'),
       false, "1.2.3.4:80", std::string(256, 'u'), "", Bytes({0, 0x5a, 0, 80, 1, 2, 3, 4})},
      {"user id of 257 bytes",
       Bytes({4, 1, 0, 80, 1, 2, 3, 4}, std::string(257, 'u') + '\0'),
       false,
       "",
       "",
       "readUntilNull: data too long",
       {}},
      {"bind", Bytes({4, 2, 0, 80, 1, 2, 3, 4}), false, "", "", "command not supported", {}},
      {"SOCKS5 first byte",
       Bytes({5, 1, 0, 80, 1, 2, 3, 4}),
       false,
       "",
       "",
       "version code mismatched",
       {}},
      {"authenticator with passwords rejects every user id",
       Bytes({4, 1, 0, 80, 1, 2, 3, 4}, std::string("u\0", 2)), true, "", "",
       "request rejected because the client program and identd report different user-ids",
       Bytes({0, 93, 0, 80, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> net::Task<void> {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      co_await pair.client->Write(c.client);
      co_await net::wrap::CloseWrite(pair.client);
      auto auth = c.with_auth ? component::auth::NewAuthenticator({{"u", "p"}}) : nullptr;
      auto r = co_await ServerHandshake(*pair.server, auth);
      if (c.want_err.empty()) {
        CO_ASSERT(r.has_value());
        EXPECT_EQ(r->target, c.want_target);
        EXPECT_EQ(r->user, c.want_user);
      } else {
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().Text(), c.want_err);
      }
      pair.server->Close();
      std::vector<uint8_t> got;
      std::array<uint8_t, 64> b;
      for (;;) {
        auto n = co_await pair.client->Read(b);
        if (!n) break;
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
      EXPECT_EQ(got, c.want_reply);
    });
  }
}

}  // namespace
}  // namespace orvane::transport::socks4
