// Encrypted client hello of the own client against a server fixture written apart from it in
// Python (python3-cryptography): the fixture opens the sealed inner hello (HPKE of its own) and
// confirms acceptance, or ignores it, answers for the public name and sends retry configurations.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include "common/net/tcp.h"
#include "component/tls/client/client.h"
#include "component/tls/client/fingerprint.h"
#include "component/ech/keys.h"
#include "constant/path/path.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace tc = orvane::component::tls::client;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// One ECHConfig (version 0xfe0d) for the public name, with the given AEAD.
tc::Bytes ECHConfig(std::span<const uint8_t> pub, uint8_t id, uint16_t aead) {
  tc::Writer c;
  c.U8(id);
  c.U16(0x0020);
  c.PutPrefixed(2, pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(aead);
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

tc::Bytes List(const tc::Bytes& config) {
  tc::Writer w;
  w.PutPrefixed(2, config);
  return w.Take();
}

class ECHClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("python3") ||
        Sh("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-cryptography not installed";
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
    ASSERT_TRUE(MakeCerts(dir_));
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    priv_.resize(32);
    pub_.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv_.data(), &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, pub_.data(), &n);
    EVP_PKEY_free(k);
  }
  // A fixture that holds the keys of an "ECH KEYS" file: it accepts hellos sealed to one of them
  // and otherwise answers for the public name with the given retry configurations.
  Child StartWithKeys(const std::string& keys_file, const tc::Bytes& retry, int* port) {
    const char* root = std::getenv("VELORA_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/tests/e2e/tls/ech_server.py";
    return StartPeer(
        [&](int p) {
          return Child({"python3", script, "--port", std::to_string(p), "--mode", "keys",
                        "--ech-keys", keys_file, "--retry", Hex(retry),
                        "--cert", dir_ / "leaf.chain.pem", "--key", dir_ / "leaf.key",
                        "--outer-cert", dir_ / "misnamed.chain.pem", "--outer-key", dir_ / "misnamed.key",
                        "--report", dir_ / "report.jsonl"},
                       dir_ / "fixture.log");
        },
        port);
  }
  Child Start(const std::string& mode, const tc::Bytes& config, const std::string& cert,
              const tc::Bytes& retry, int* port) {
    const char* root = std::getenv("VELORA_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/tests/e2e/tls/ech_server.py";
    return StartPeer(
        [&](int p) {
          return Child({"python3", script, "--port", std::to_string(p), "--ech-key", Hex(priv_),
                        "--ech-config", Hex(config), "--mode", mode, "--retry", Hex(retry),
                        "--cert", dir_ / (cert + ".chain.pem"), "--key", dir_ / (cert + ".key"),
                        "--report", dir_ / "report.jsonl"},
                       dir_ / "fixture.log");
        },
        port);
  }
  // The fixture writes its report when the connection ends; this polls the other process's file.
  boost::json::object Report() {
    std::string s;
    for (int i = 0; i < 500 && s.empty(); ++i) {
      s = Slurp(dir_ / "report.jsonl");
      if (s.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(s.empty()) << Slurp(dir_ / "fixture.log");
    return s.empty() ? boost::json::object{} : boost::json::parse(s).as_object();
  }
  struct Outcome {
    Status status = Ok();
    tc::State state;
    std::string reply;
  };
  Outcome Run(int port, const tc::Bytes& list, tc::ShapePtr shape) {
    auto tls = std::make_shared<component::ca::ClientConfig>();
    tls->clock = orvane::clock::System();
    tls->server_name = "localhost";
    auto roots = std::make_shared<component::ca::CertPool>();
    roots->AppendCertsFromPEM(Slurp(dir_ / "ca.pem"));
    tls->roots = roots;
    auto cfg = std::make_shared<tc::Config>();
    cfg->tls = tls;
    cfg->shape = shape;
    cfg->ech_config_list = list;
    Outcome out;
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto c = co_await net::DialTCP(
              context::Background(),
              netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")), static_cast<uint16_t>(port)));
          if (!c) {
            out.status = Fail(c.error());
            co_return;
          }
          auto t = tc::Conn::New(*c, cfg);
          out.status = co_await t->Handshake();
          out.state = t->ConnectionState();
          if (out.status) {
            std::string line = "ping";
            auto w = co_await t->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
            std::vector<uint8_t> buf(64);
            while (w && out.reply.size() < 4) {
              auto n = co_await t->Read(buf);
              if (!n) break;
              out.reply.append(reinterpret_cast<char*>(buf.data()), *n);
            }
          }
          (void)t->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(20));
    return out;
  }
  TempDir dir_;
  tc::Bytes priv_, pub_;
};

TEST_F(ECHClient, AcceptedInnerHelloCarriesTheRealName) {
  tc::Fingerprints fp([] { return uint64_t{4}; });
  struct Case {
    std::string name;
    uint16_t aead;
    tc::ShapePtr shape;
  } cases[] = {{"own shape, AES-128-GCM", 0x0001, nullptr},
               {"own shape, ChaCha20-Poly1305", 0x0003, nullptr},
               {"chrome shape, AES-256-GCM", 0x0002, tc::ShapeOf(*fp.GetFingerprint("chrome"))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir_ / "report.jsonl").c_str());
    tc::Bytes config = ECHConfig(pub_, 5, c.aead);
    int port = 0;
    Child srv = Start("accept", config, "leaf", {}, &port);
    ASSERT_GT(srv.pid(), 0);
    auto out = Run(port, List(config), c.shape);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_TRUE(out.state.ech_accepted);
    EXPECT_EQ(out.reply, "ping");
    auto r = Report();
    srv.Stop();
    EXPECT_EQ(r["outer_sni"], "other.example") << boost::json::serialize(r);
    EXPECT_EQ(r["inner_sni"], "localhost");
    EXPECT_EQ(r["inner_ech_type"], 1);
    EXPECT_EQ(r["padded_len_mod_32"], 0);
    EXPECT_EQ(r["handshake"], "done");
  }
}

TEST_F(ECHClient, RejectionEndsWithTheRetryConfigurations) {
  tc::Bytes config = ECHConfig(pub_, 5, 0x0001);
  tc::Bytes retry = List(ECHConfig(pub_, 6, 0x0003));
  int port = 0;
  Child srv = Start("reject", config, "misnamed", retry, &port);
  ASSERT_GT(srv.pid(), 0);
  auto out = Run(port, List(config), nullptr);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "tls: server rejected ECH");
  EXPECT_FALSE(out.state.ech_accepted);
  EXPECT_EQ(out.state.ech_retry_configs, retry);
  auto r = Report();
  srv.Stop();
  EXPECT_EQ(r["outer_sni"], "other.example");
  EXPECT_EQ(r["handshake"], "done");
  EXPECT_EQ(r["alert"], 121);  // ech_required
  EXPECT_EQ(r["app_bytes"], 0);
}

std::string EchKeysPem(const std::vector<std::pair<tc::Bytes, tc::Bytes>>& entries) {
  tc::Writer w;
  for (const auto& [priv, config] : entries) {
    w.PutPrefixed(2, priv);
    w.PutPrefixed(2, config);
  }
  tc::Bytes body = w.Take();
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 body.data(), static_cast<int>(body.size()))));
  std::string pem = "-----BEGIN ECH KEYS-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END ECH KEYS-----\n";
}

// A client holding a configuration the server no longer has: the server cannot open the hello,
// answers for the public name with its current configurations, and the client's second attempt
// with those is accepted. The key file the server reads loads through the engine's own loader to
// the same keys.
TEST_F(ECHClient, RetryConfigurationsLeadToAnAcceptedSecondAttempt) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  tc::Bytes cur_priv(32), cur_pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, cur_priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, cur_pub.data(), &n);
  EVP_PKEY_free(k);
  tc::Bytes stale = ECHConfig(pub_, 5, 0x0001);
  tc::Bytes current = ECHConfig(cur_pub, 6, 0x0003);
  std::string keys_file = dir_ / "ech-keys.pem";
  std::ofstream(keys_file) << EchKeysPem({{cur_priv, current}});

  {
    auto paths = std::make_shared<constant::path::Record>(
        constant::path::PosixRules(), dir_.path.string(), false, std::vector<std::string>{});
    component::tls::ServerConfig server;
    ASSERT_TRUE(component::ech::LoadECHKey("ech-keys.pem", server, paths));
    auto keys = server.encrypted_client_hello_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].config, current);
    EXPECT_EQ(keys[0].private_key, cur_priv);
  }

  int port = 0;
  Child srv = StartWithKeys(keys_file, List(current), &port);
  ASSERT_GT(srv.pid(), 0);
  auto first = Run(port, List(stale), nullptr);
  ASSERT_FALSE(first.status);
  EXPECT_EQ(first.status.error().Text(), "tls: server rejected ECH");
  ASSERT_EQ(first.state.ech_retry_configs, List(current));
  auto r1 = Report();
  EXPECT_EQ(r1["outer_sni"], "other.example") << boost::json::serialize(r1);
  EXPECT_FALSE(r1.contains("accepted_config_id"));

  std::remove((dir_ / "report.jsonl").c_str());
  auto second = Run(port, first.state.ech_retry_configs, nullptr);
  ASSERT_TRUE(second.status) << second.status.error().Text();
  EXPECT_TRUE(second.state.ech_accepted);
  EXPECT_EQ(second.reply, "ping");
  auto r2 = Report();
  srv.Stop();
  EXPECT_EQ(r2["accepted_config_id"], 6) << boost::json::serialize(r2);
  EXPECT_EQ(r2["inner_sni"], "localhost");
  EXPECT_EQ(r2["handshake"], "done");
}

}  // namespace
}  // namespace velora::e2e
