// Encrypted client hello on the real core's certificate TLS: VLESS listeners (websocket carrier,
// and raw with the Vision flow) and a Trojan listener with `certificate`, `private-key` and
// `ech-key`, reached by the same core's vless and trojan outbounds with `ech-opts` (curl through
// mixed ports fetches an origin page byte for byte); a socat relay in front of the Trojan listener records the client's bytes:
// the hello names the public name only; a configuration the listener does not hold gets the
// listener's configurations to retry with; curl and openssl s_client without ECH (TLS 1.3 and
// 1.2) still get the OpenSSL server on the same ports. The https controller with ECH keys answers
// GET /version to our ECH client over HTTP/1.1 and HTTP/2, and to curl without ECH; with a key
// text that cannot be read it logs the loader's error and does not serve.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/server_tls.h"
#include "component/tls/client/wire.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

using namespace orvane;
namespace tc = orvane::component::tls::client;
using net::Task;
using namespace std::chrono_literals;

constexpr const char* kUUID = "5a9e3c1d-2b4f-4e6a-8c7d-9f0e1a2b3c4d";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An X25519 ECH key with its configuration for public.test: the listener's "ECH KEYS" PEM, and
// the client's ECHConfigList raw and in base64.
struct EchKeys {
  std::string pem, list_b64;
  tc::Bytes list;
};
EchKeys MakeEch(uint8_t id) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  tc::Bytes priv(32), pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  tc::Writer c;
  c.U8(id);
  c.U16(0x0020);
  c.PutPrefixed(2, pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(0);
  size_t name = c.Open(1);
  c.Put(std::string_view("public.test"));
  c.Close(name, 1);
  c.U16(0);
  tc::Writer cfg;
  cfg.U16(0xfe0d);
  cfg.PutPrefixed(2, c.bytes());
  tc::Writer entry, list;
  entry.PutPrefixed(2, priv);
  entry.PutPrefixed(2, cfg.bytes());
  list.PutPrefixed(2, cfg.bytes());
  auto b64 = [](const tc::Bytes& b) {
    return base64::Encode(base64::kStdEncoding,
                          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::string body = b64(entry.bytes()), lines;
  for (size_t i = 0; i < body.size(); i += 64) lines += body.substr(i, 64) + "\n";
  return {"-----BEGIN ECH KEYS-----\n" + lines + "-----END ECH KEYS-----\n", b64(list.bytes()),
          list.bytes()};
}

// One exchange of our TLS client with 127.0.0.1:port: ECH with list (none when empty), the given
// ALPN offer, the certificate checked for localhost against ca_pem (an empty ca_pem: not checked,
// as an outbound with skip-cert-verify; a client that checks would judge a rejecting server's
// certificate for the public name); request is written, then the reply is read until done says
// so, the server ends, or 15 s pass.
struct Talk {
  Status status = Ok();
  tc::State state;
  std::string reply;
};
Talk Converse(int port, const tc::Bytes& list, const std::string& ca_pem,
              std::vector<std::string> alpn, const std::string& request,
              const std::function<bool(const std::string&)>& done) {
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = clock::System();
  tls->server_name = "localhost";
  tls->next_protos = std::move(alpn);
  auto roots = std::make_shared<component::ca::CertPool>();
  roots->AppendCertsFromPEM(ca_pem);
  tls->roots = roots;
  tls->insecure_skip_verify = ca_pem.empty();
  auto cfg = std::make_shared<tc::Config>();
  cfg->tls = tls;
  cfg->ech_config_list = list;
  Talk out;
  net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await net::DialTCP(
        context::Background(),
        netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
    if (!c) {
      out.status = Fail(c.error());
      co_return;
    }
    (void)(*c)->SetDeadline(clock::System()->Now() + 15s);
    auto t = tc::Conn::New(*c, cfg);
    out.status = co_await t->Handshake();
    out.state = t->ConnectionState();
    if (out.status) {
      auto w = co_await t->Write(net::nettest::AsBytes(request));
      std::vector<uint8_t> buf(16384);
      while (w && !done(out.reply)) {
        auto n = co_await t->Read(buf);
        if (!n) break;
        out.reply.append(reinterpret_cast<char*>(buf.data()), *n);
      }
    }
    (void)t->Close();
  });
  return out;
}

// The server name of the first ClientHello in bytes a client sent (empty when there is none).
std::string OuterServerName(const std::string& sent) {
  auto peek = tc::PeekClientHello(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
  if (peek.kind != tc::HelloPeek::kHello) return "";
  auto ch = tc::ParseClientHello(peek.message);
  if (!ch) return "";
  const tc::Extension* sni = ch->Find(0);
  if (!sni || sni->data.size() < 5) return "";
  return std::string(sni->data.begin() + 5, sni->data.end());
}

std::string Curl(const std::string& args) { return ShellOutput("curl -sS --max-time 20 " + args + " 2>&1"); }

TEST(EchListenerCore, OutboundsWithEchOptsFetchThroughTheCoresTlsListeners) {
  for (const char* p : {"python3", "openssl", "curl", "socat"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "row " + std::to_string(i * 7919 % 100003) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  const EchKeys served = MakeEch(3), other = MakeEch(9);
  WriteFile(home / "ech.pem", served.pem);
  const int vl = FreePort(), vlv = FreePort(), tj = FreePort(), relay = FreePort();
  const int via_vl = FreePort(), via_vlv = FreePort(), via_tj = FreePort(), via_relay = FreePort(),
            via_bad = FreePort();
  auto ech = [](const EchKeys& k) { return "ech-opts: {enable: true, config: '" + k.list_b64 + "'}"; };
  auto mixed = [](const char* name, int port) {
    return std::string("  - {name: ") + name + ", type: mixed, listen: 127.0.0.1, port: " +
           std::to_string(port) + "}\n";
  };
  const std::string trojan_out = ", password: tj-secret, sni: localhost, skip-cert-verify: true, ";
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\n"
            "listeners:\n"
            "  - {name: vl-in, type: vless, listen: 127.0.0.1, port: " + std::to_string(vl) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, ech-key: ech.pem, ws-path: /ws,"
                " users: [{username: val, uuid: " + kUUID + "}]}\n"
            "  - {name: vlv-in, type: vless, listen: 127.0.0.1, port: " + std::to_string(vlv) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, ech-key: ech.pem,"
                " users: [{username: vis, uuid: " + kUUID + ", flow: xtls-rprx-vision}]}\n"
            "  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(tj) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, ech-key: ech.pem,"
                " users: [{username: tom, password: tj-secret}]}\n" +
            mixed("via-vl", via_vl) + mixed("via-vlv", via_vlv) + mixed("via-tj", via_tj) + mixed("via-relay", via_relay) +
            mixed("via-bad", via_bad) +
            "proxies:\n"
            "  - {name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(vl) + ", uuid: " +
                kUUID + ", tls: true, servername: localhost, skip-cert-verify: true, network: ws,"
                " ws-opts: {path: /ws}, " + ech(served) + "}\n"
            "  - {name: vlv, type: vless, server: 127.0.0.1, port: " + std::to_string(vlv) + ", uuid: " +
                kUUID + ", flow: xtls-rprx-vision, tls: true, servername: localhost, skip-cert-verify: true, " +
                ech(served) + "}\n"
            "  - {name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(tj) + trojan_out +
                ech(served) + "}\n"
            "  - {name: tj-relay, type: trojan, server: 127.0.0.1, port: " + std::to_string(relay) +
                trojan_out + ech(served) + "}\n"
            "  - {name: tj-bad, type: trojan, server: 127.0.0.1, port: " + std::to_string(tj) +
                trojan_out + ech(other) + "}\n"
            "rules:\n"
            "  - IN-NAME,vl-in,DIRECT\n  - IN-NAME,vlv-in,DIRECT\n  - IN-NAME,tj-in,DIRECT\n"
            "  - IN-NAME,via-vl,vl\n  - IN-NAME,via-vlv,vlv\n  - IN-NAME,via-tj,tj\n  - IN-NAME,via-relay,tj-relay\n"
            "  - IN-NAME,via-bad,tj-bad\n  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string page = "http://127.0.0.1:" + std::to_string(web_port) + "/page.txt";
  for (auto [what, port] : {std::pair{"vless over websocket", via_vl}, std::pair{"trojan", via_tj}}) {
    SCOPED_TRACE(what);
    const std::string out = home / "got.txt";
    std::remove(out.c_str());
    EXPECT_EQ(Curl("-x socks5h://127.0.0.1:" + std::to_string(port) + " -o " + out + " " + page), "");
    EXPECT_TRUE(Slurp(out) == body) << Slurp(out).size() << " bytes of " << body.size();
  }

  // Vision over the ECH listener: an inner TLS 1.3 download (openssl s_server) makes the flow
  // leave the outer TLS for the raw socket beneath our record server.
  std::string big(256 << 10, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  WriteFile(web / "big.bin", big);
  int inner = 0;
  Child tls_origin = StartPeer(
      [&](int p) {
        return Child({"sh", "-c", "cd " + web.path.string() + " && exec openssl s_server -accept " +
                                      std::to_string(p) + " -cert " + home / "leaf.pem" + " -key " +
                                      home / "leaf.key" + " -WWW -http_server_binmode -tls1_3"},
                     web / "s_server.log");
      },
      &inner);
  ASSERT_GT(inner, 0);
  {
    const std::string out = home / "big.out";
    EXPECT_EQ(Curl("-k --tlsv1.3 -x socks5h://127.0.0.1:" + std::to_string(via_vlv) + " -o " + out +
                   " https://127.0.0.1:" + std::to_string(inner) + "/big.bin"),
              "");
    EXPECT_TRUE(Slurp(out) == big) << "vision: " << Slurp(out).size() << " bytes of " << big.size();
  }

  // The bytes on the way to the listener: the hello names the public name, never the inner one.
  const std::string sent = home / "sent.bin";
  Child rec({"socat", "-r", sent, "TCP-LISTEN:" + std::to_string(relay) + ",bind=127.0.0.1,reuseaddr,fork",
             "TCP:127.0.0.1:" + std::to_string(tj)});
  ASSERT_TRUE(WaitListening(rec, {relay}));
  const std::string relayed = home / "relayed.txt";
  EXPECT_EQ(Curl("-x socks5h://127.0.0.1:" + std::to_string(via_relay) + " -o " + relayed + " " + page), "");
  EXPECT_TRUE(Slurp(relayed) == body);
  const std::string wire = Slurp(sent);
  EXPECT_EQ(OuterServerName(wire), "public.test");
  EXPECT_NE(wire.find("public.test"), std::string::npos);
  EXPECT_EQ(wire.find("localhost"), std::string::npos) << "the inner name went out in clear";

  // A configuration the listener does not hold: the core's outbound gets nothing through, and our
  // client learns the listener's configurations and the rejection.
  EXPECT_NE(Curl("-o /dev/null -x socks5h://127.0.0.1:" + std::to_string(via_bad) + " " + page), "");
  const std::string ca = Slurp(home / "ca.pem");
  auto never = [](const std::string&) { return false; };
  Talk bad = Converse(tj, other.list, "", {}, "", never);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Text(), "tls: server rejected ECH");
  EXPECT_EQ(bad.state.ech_retry_configs, served.list);
  // With the listener's own configuration the inner hello is taken, under its certificate.
  Talk good = Converse(tj, served.list, ca, {}, "", [](const std::string&) { return true; });
  EXPECT_TRUE(good.status) << good.status.error().Text();
  EXPECT_TRUE(good.state.ech_accepted);
  EXPECT_EQ(good.state.version, 0x0304);

  // Without ECH the same ports serve as before: curl over HTTP/1.1 reaches the websocket router
  // (no route there), openssl s_client completes TLS 1.3 and TLS 1.2 handshakes.
  const std::string vl_url = "https://localhost:" + std::to_string(vl) + "/elsewhere";
  EXPECT_EQ(Curl("--cacert " + home / "ca.pem" + " -o /dev/null -w '%{http_code}' " + vl_url), "404");
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const std::string s = ShellOutput("openssl s_client " + std::string(version) + " -connect 127.0.0.1:" +
                                      std::to_string(tj) + " -servername localhost -CAfile " + home / "ca.pem" +
                                      " </dev/null 2>&1");
    EXPECT_NE(s.find("Verify return code: 0 (ok)"), std::string::npos) << s;
    EXPECT_NE(s.find(std::string(version) == "-tls1_3" ? "TLSv1.3" : "TLSv1.2"), std::string::npos) << s;
  }
  core.Invoke("shutdown");
}

// HTTP/2 by hand: the preface, empty SETTINGS and one GET as a HEADERS frame (HPACK literals
// without indexing or Huffman coding).
std::string H2Get(const std::string& path, const std::string& authorization) {
  std::string block;
  auto header = [&](const std::string& name, const std::string& value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  header(":method", "GET");
  header(":scheme", "https");
  header(":path", path);
  header(":authority", "localhost");
  header("authorization", authorization);
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(stream >> s);
    return f + payload;
  };
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") + frame(1, 0x5, 1, block);
}

// The DATA of stream 1 in a server's HTTP/2 bytes (after the first frame header), and whether
// its END_STREAM came.
std::pair<std::string, bool> H2Data(const std::string& in) {
  std::string data;
  for (size_t at = 0; in.size() - at >= 9;) {
    const size_t len = size_t(uint8_t(in[at])) << 16 | size_t(uint8_t(in[at + 1])) << 8 | uint8_t(in[at + 2]);
    if (in.size() - at - 9 < len) break;
    const uint8_t type = in[at + 3], flags = in[at + 4];
    const uint32_t stream = uint32_t(uint8_t(in[at + 5]) & 0x7f) << 24 | uint32_t(uint8_t(in[at + 6])) << 16 |
                            uint32_t(uint8_t(in[at + 7])) << 8 | uint8_t(in[at + 8]);
    if (type == 0 && stream == 1) {
      data += in.substr(at + 9, len);
      if (flags & 1) return {data, true};
    }
    at += 9 + len;
  }
  return {data, false};
}

TEST(EchListenerCore, HttpsControllerServesOurEchClientOverBothHttpVersions) {
  for (const char* p : {"openssl", "curl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  const EchKeys served = MakeEch(5), other = MakeEch(6);
  WriteFile(home / "ech.pem", served.pem);
  const int port = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\nsecret: ech-secret\n"
            "external-controller-tls: 127.0.0.1:" + std::to_string(port) + "\n"
            "tls: {certificate: leaf.chain.pem, private-key: leaf.key, ech-key: ech.pem}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  const std::string url = "https://localhost:" + std::to_string(port) + "/version";
  const std::string curl_args = "--cacert " + home / "ca.pem" + " -H 'Authorization: Bearer ech-secret' ";
  std::string plain;
  for (int i = 0; i < 50; ++i) {
    plain = Curl("--http1.1 " + curl_args + url);
    if (plain.find("\"version\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(plain.find("\"version\""), std::string::npos) << "curl without ECH: " << plain;
  EXPECT_NE(Curl("--http2 " + curl_args + url).find("\"version\""), std::string::npos);

  const std::string ca = Slurp(home / "ca.pem");
  Talk h1 = Converse(port, served.list, ca, {"http/1.1"},
                     "GET /version HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ech-secret\r\n"
                     "Connection: close\r\n\r\n",
                     [](const std::string&) { return false; });
  EXPECT_TRUE(h1.status) << h1.status.error().Text();
  EXPECT_TRUE(h1.state.ech_accepted);
  EXPECT_EQ(h1.state.negotiated_protocol, "http/1.1");
  EXPECT_TRUE(h1.reply.starts_with("HTTP/1.1 200")) << h1.reply;
  EXPECT_NE(h1.reply.find("\"version\""), std::string::npos) << h1.reply;

  Talk h2 = Converse(port, served.list, ca, {"h2", "http/1.1"}, H2Get("/version", "Bearer ech-secret"),
                     [](const std::string& r) { return H2Data(r).second; });
  EXPECT_TRUE(h2.status) << h2.status.error().Text();
  EXPECT_TRUE(h2.state.ech_accepted);
  EXPECT_EQ(h2.state.negotiated_protocol, "h2");
  auto [data, ended] = H2Data(h2.reply);
  EXPECT_TRUE(ended);
  EXPECT_NE(data.find("\"version\""), std::string::npos) << data;

  Talk bad = Converse(port, other.list, "", {"http/1.1"}, "", [](const std::string&) { return true; });
  EXPECT_EQ(bad.status ? "" : bad.status.error().Text(), "tls: server rejected ECH");
  EXPECT_EQ(bad.state.ech_retry_configs, served.list);
  core.Invoke("shutdown");
}

// Log lines the core forwarded so far whose payload holds needle.
bool Logged(testing::CoreDriver& core, const std::string& needle) {
  for (const auto& b : core.Batches()) {
    for (const auto& e : b) {
      const auto& o = e.as_object();
      if (o.at("type") != boost::json::value("log")) continue;
      const auto* data = o.at("data").if_object();
      if (!data) continue;
      const auto* payload = data->if_contains("Payload");
      if (payload && payload->is_string() &&
          std::string(payload->as_string()).find(needle) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

TEST(EchListenerCore, ControllerWithABadEchKeyLogsAndDoesNotServe) {
  TempDir home;
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  WriteFile(home / "cert.pem", pair->cert_pem);
  WriteFile(home / "key.pem", pair->key_pem);
  const int port = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\nsecret: s\n"
            "external-controller-tls: 127.0.0.1:" + std::to_string(port) + "\n"
            "tls: {certificate: cert.pem, private-key: key.pem, ech-key: no-such-keys.pem}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");
  const std::string want = "External controller tls serve error: parse ECH keys failed, maybe format error:";
  for (int i = 0; i < 50 && !Logged(core, want); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Logged(core, want));
  const std::string answer =
      Curl("-k -H 'Authorization: Bearer s' https://127.0.0.1:" + std::to_string(port) + "/version");
  EXPECT_EQ(answer.find("\"version\""), std::string::npos) << "the controller answered: " << answer;
  EXPECT_FALSE(Logged(core, "RESTful API tls listening at"));
  core.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e
