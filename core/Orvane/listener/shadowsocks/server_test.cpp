#include "listener/shadowsocks/server.h"

#include <gtest/gtest.h>

namespace orvane::listener::shadowsocks {
namespace {

TEST(ShadowsocksServer, MethodRouting) {
  struct Case {
    const char* method;
    Route route;
  } cases[] = {
      {"none", Route::kNone},
      {"aes-128-gcm", Route::kAead},
      {"chacha20-ietf-poly1305", Route::kAead},
      {"xchacha20-ietf-poly1305", Route::kAead},
      {"aes-256-ccm", Route::kAead},
      {"aes-128-gcm-siv", Route::kAead},
      {"aegis-128l", Route::kAead},
      {"rabbit128-poly1305", Route::kAead},
      {"2022-blake3-aes-128-gcm", Route::kSs2022},
      {"2022-blake3-chacha20-poly1305", Route::kSs2022},
      {"2022-blake3-aes-128-ccm", Route::kSs2022},
      {"2022-blake3-chacha8-poly1305", Route::kSs2022},
      // Exact, case-sensitive: capitals go to the legacy table, which accepts the alias.
      {"AES-128-GCM", Route::kFallback},
      {"None", Route::kFallback},
      {"aes-256-cfb", Route::kFallback},
      {"rc4-md5", Route::kFallback},
      {"no-such-method", Route::kFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteMethod(c.method), c.route) << c.method;
}

TEST(ShadowsocksServer, ParseSSURL) {
  auto u = ParseSSURL("ss://aes-128-gcm:secret@:8388");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->listen, ":8388");
  EXPECT_EQ(u->method, "aes-128-gcm");
  EXPECT_EQ(u->password, "secret");
  auto bare = ParseSSURL("ss://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->method, "");
  EXPECT_FALSE(ParseSSURL("::not a url"));
  // A 2022 key is base64: its '+', '/' and '=' come URL-escaped.
  auto k = ParseSSURL("ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0O%2B%2Fw%3D%3D@127.0.0.1:8388");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->password, "AAECAwQFBgcICQoLDA0O+/w==");
}

}  // namespace
}  // namespace orvane::listener::shadowsocks
