// The trojan outbound with ech-opts, against the encrypted-client-hello server fixture of
// tests/e2e/tls (Python, python3-cryptography; in "accept" mode it opens the sealed inner hello
// and serves the inner server name, then echoes application data): the outer hello names the
// configuration's public name and the inner one the outbound's sni, with the engine's own hello
// (no client-fingerprint) and with a browser-shaped one; the Trojan request and payload come back
// through the echo.
#include <openssl/evp.h>

#include <thread>

#include "common/base64/base64.h"
#include "component/tls/client/wire.h"
#include "tests/e2e/outbound/interop_testing.h"
#include "transport/trojan/trojan.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::Child;
namespace tc = component::tls::client;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One ECHConfig (version 0xfe0d, DHKEM X25519, HKDF-SHA256, AES-128-GCM) for other.example.
tc::Bytes ECHConfig(std::span<const uint8_t> pub) {
  tc::Writer c;
  c.U8(7);
  c.U16(0x0020);
  c.PutPrefixed(2, pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(32);
  size_t name = c.Open(1);
  c.Put(std::string_view("other.example"));
  c.Close(name, 1);
  c.U16(0);
  tc::Writer w;
  w.U16(0xfe0d);
  w.PutPrefixed(2, c.bytes());
  return w.Take();
}

TEST(TrojanOutboundECH, InnerHelloCarriesTheSni) {
  if (!velora::e2e::HaveProgram("python3") ||
      velora::e2e::Sh("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cryptography not installed";
  velora::e2e::TempDir dir;
  ASSERT_TRUE(velora::e2e::MakeCerts(dir));
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_TRUE(k);
  uint8_t priv[32], pub[32];
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  EVP_PKEY_free(k);
  const tc::Bytes config = ECHConfig(pub);
  tc::Writer lw;
  lw.PutPrefixed(2, config);
  const tc::Bytes list = lw.Take();
  const std::string list64 = base64::Encode(
      base64::kStdEncoding,
      std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  const std::string script = std::string(root ? root : ".") + "/tests/e2e/tls/ech_server.py";

  for (const std::string fingerprint : {"", "chrome"}) {
    SCOPED_TRACE("client-fingerprint '" + fingerprint + "'");
    std::remove((dir / "report.jsonl").c_str());
    int port = 0;
    Child srv = velora::e2e::StartPeer(
        [&](int p) {
          return Child({"python3", script, "--port", std::to_string(p), "--ech-key", Hex(priv),
                        "--ech-config", Hex(config), "--mode", "accept", "--cert",
                        dir / "leaf.chain.pem", "--key", dir / "leaf.key", "--report",
                        dir / "report.jsonl"},
                       dir / "fixture.log");
        },
        &port);
    ASSERT_GT(srv.pid(), 0);
    auto p = Parse(R"({"name":"e","type":"trojan","server":"127.0.0.1","password":"pw","sni":"localhost","port":)" +
                       std::to_string(port) + R"(,"client-fingerprint":")" + fingerprint +
                       R"(","ech-opts":{"enable":true,"config":")" + list64 + R"("}})",
                   dir / "ca.pem");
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
      while (echoed.size() < 56 + 2 + 1 + 7 + 2 + 4) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        echoed.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      (void)(*c)->Close();
    });
    std::string report;
    for (int i = 0; i < 250 && report.empty(); ++i) {
      report = Slurp(dir / "report.jsonl");
      if (report.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    srv.Stop();
    EXPECT_TRUE(dial) << (dial ? std::string() : dial.error().Text()) << Slurp(dir / "fixture.log");
    EXPECT_EQ(echoed.substr(0, 56), transport::trojan::Key("pw"));
    ASSERT_FALSE(report.empty());
    auto r = boost::json::parse(report).as_object();
    EXPECT_EQ(r["outer_sni"], "other.example") << report;
    EXPECT_EQ(r["inner_sni"], "localhost") << report;
    EXPECT_EQ(r["handshake"], "done") << report;
  }
}

}  // namespace
}  // namespace orvane::e2e
