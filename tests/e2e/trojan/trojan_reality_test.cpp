// The trojan outbound over REALITY, against the REALITY server fixture of tests/e2e/tls (Python,
// python3-cryptography; it opens the sealed session id with its key, proves itself and then
// echoes application data): the outbound's dial runs the browser-shaped REALITY handshake and its
// request and payload come back through the echo. Without a browser fingerprint the dial is
// refused before the server sees a byte.
#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "tests/e2e/outbound/interop_testing.h"
#include "transport/trojan/trojan.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::Child;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST(TrojanOutboundReality, DialRunsRealityOverTheBrowserHello) {
  if (!velora::e2e::HaveProgram("python3") ||
      velora::e2e::Sh("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cryptography not installed";
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_TRUE(k);
  uint8_t priv[32], pub[32];
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  EVP_PKEY_free(k);
  const std::string public_key = base64::Encode(
      base64::kRawURLEncoding, std::string_view(reinterpret_cast<const char*>(pub), 32));
  velora::e2e::TempDir dir;
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  const std::string script = std::string(root ? root : ".") + "/tests/e2e/tls/reality_server.py";

  for (const std::string fingerprint : {"chrome", "none"}) {
    SCOPED_TRACE(fingerprint);
    int port = 0;
    Child srv = velora::e2e::StartPeer(
        [&](int p) {
          return Child({"python3", script, "--port", std::to_string(p), "--private-key",
                        Hex(priv), "--mode", "prove", "--report", dir / "report.jsonl"},
                       dir / "fixture.log");
        },
        &port);
    ASSERT_GT(srv.pid(), 0);
    auto p = Parse(R"({"name":"r","type":"trojan","server":"127.0.0.1","password":"pw","sni":"localhost","port":)" +
                   std::to_string(port) + R"(,"client-fingerprint":")" + fingerprint +
                   R"(","reality-opts":{"public-key":")" + public_key + R"(","short-id":"0abc"}})");
    ASSERT_TRUE(p) << p.error().Text();
    std::string echoed;
    Status dial = Ok();
    WithEcho([&](const Echo&) -> Task<void> {
      auto c = co_await (*p)->DialContext(context::Background(), Target(443, false));
      if (!c) {
        dial = Fail(c.error());
        co_return;
      }
      (void)(*c)->SetDeadline(clock::System()->Now() + 10s);
      const std::string ping = "ping";
      (void)co_await (*c)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
      Bytes buf(256);
      // The echo of the request header (key, CR LF, command, 7-byte address, CR LF) and "ping".
      while (echoed.size() < 56 + 2 + 1 + 7 + 2 + 4) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        echoed.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      (void)(*c)->Close();
    });
    srv.Stop();
    if (fingerprint == "none") {
      EXPECT_FALSE(dial);
      if (!dial) {
        EXPECT_EQ(dial.error().Text(), "127.0.0.1:" + std::to_string(port) +
                                           " connect error: REALITY is based on uTLS, please set a "
                                           "client-fingerprint");
      }
      continue;
    }
    EXPECT_TRUE(dial) << (dial ? std::string() : dial.error().Text());
    EXPECT_EQ(echoed.substr(0, 56), transport::trojan::Key("pw"));
    EXPECT_EQ(echoed.size() >= 4 ? echoed.substr(echoed.size() - 4) : "", "ping");
  }
}

}  // namespace
}  // namespace orvane::e2e
