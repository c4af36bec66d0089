// The engine's own TLS client against openssl s_server, gnutls-serv and nginx: every AEAD and
// group of TLS 1.3 (with a HelloRetryRequest forced by the server's group), TLS 1.2 ECDHE with RSA
// and ECDSA certificates over GCM and ChaCha20, ALPN, KeyUpdate in both directions and
// close_notify; and a certificate for another name refused before any data is sent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "tests/e2e/cert_suite.h"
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

enum class Peer { kOpenSSL, kGnuTLS, kNginx };

struct Case {
  std::string name;
  Peer peer;
  std::vector<std::string> server_args;  // openssl/gnutls arguments, or nginx ssl directives
  bool ecdsa_cert = false;
  std::vector<uint16_t> client_key_shares;  // empty: the own shape's (X25519)
  uint16_t want_version;
  uint16_t want_suite;
  uint16_t want_group;
  bool want_retry = false;
};

class OwnClientInterop : public CertSuite {
 protected:
  static void SetUpTestSuite() {
    CertSuite::SetUpTestSuite();
    ok_ = ok_ &&
          Sh("cd " + dir_->path.string() +
             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
             "-out ec.csr -subj /CN=ec 2>/dev/null && printf 'subjectAltName=DNS:localhost\\n' > "
             "ec.ext && openssl x509 -req -in ec.csr -CA int.pem -CAkey int.key -CAcreateserial "
             "-out ec.pem -days 365 -extfile ec.ext 2>/dev/null && cat ec.pem int.pem > "
             "ec.chain.pem") == 0;
  }
  void SetUp() override {
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
    ASSERT_TRUE(ok_) << "certificate generation failed";
  }
  static std::string P(const std::string& f) { return (*dir_) / f; }

  static Child Start(const Case& c, int port) {
    std::string cert = c.ecdsa_cert ? "ec" : "leaf";
    switch (c.peer) {
      case Peer::kOpenSSL: {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port),
                                         "-cert", P(cert + ".pem"), "-key", P(cert + ".key"),
                                         "-cert_chain", P("int.pem"), "-alpn", "h2,http/1.1",
                                         "-rev"};
        argv.insert(argv.end(), c.server_args.begin(), c.server_args.end());
        return Child(argv, P("openssl.log"));
      }
      case Peer::kGnuTLS: {
        std::vector<std::string> argv = {"gnutls-serv", "--port", std::to_string(port), "--echo",
                                         "--x509certfile", P(cert + ".chain.pem"),
                                         "--x509keyfile", P(cert + ".key"), "--alpn", "h2",
                                         "--alpn", "http/1.1"};
        argv.insert(argv.end(), c.server_args.begin(), c.server_args.end());
        return Child(argv, P("gnutls.log"));
      }
      case Peer::kNginx: {
        std::string d = dir_->path.string();
        std::ofstream conf(d + "/nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log;\nevents { worker_connections 16; }\n"
             << "http {\n access_log off;\n client_body_temp_path " << d << "/body;\n"
             << " proxy_temp_path " << d << "/proxy; fastcgi_temp_path " << d << "/fcgi;\n"
             << " uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
             << " server {\n  listen 127.0.0.1:" << port << " ssl http2;\n"
             << "  ssl_certificate " << d << "/" << cert << ".chain.pem; ssl_certificate_key "
             << d << "/" << cert << ".key;\n";
        for (const auto& a : c.server_args) conf << "  " << a << ";\n";
        conf << "  location / { return 200 \"olleh\"; }\n }\n}\n";
        conf.close();
        return Child({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
      }
    }
    return Child();
  }

  struct Outcome {
    Status status = Ok();
    tc::State state;
    std::vector<std::string> replies;
    Error end;  // what the read after our close_notify returned
    bool wrote_data = false;
  };

  // Handshake; exchange; KeyUpdate (TLS 1.3, asking the server to update too); exchange again;
  // close_notify; read to the end.
  static Outcome Run(Peer peer, int port, std::shared_ptr<tc::Config> cfg) {
    asio::io_context ioc;
    Outcome out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto c = co_await net::DialTCP(
              context::Background(),
              netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                  static_cast<uint16_t>(port)));
          if (!c) {
            out.status = Fail(c.error());
            co_return;
          }
          auto t = tc::Conn::New(*c, cfg);
          out.status = co_await t->Handshake();
          out.state = t->ConnectionState();
          if (!out.status) co_return;
          std::string line =
              peer == Peer::kNginx ? "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" : "hello\n";
          std::string want = peer == Peer::kGnuTLS ? "hello\n" : peer == Peer::kOpenSSL ? "olleh\n" : "olleh";
          for (int round = 0; round < 2; ++round) {
            if (round == 1) {
              if (t->ConnectionState().version != tc::kTls13) break;
              out.status = co_await t->UpdateKeys(true);
              if (!out.status) co_return;
            }
            auto w = co_await t->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
            if (!w) {
              out.status = Fail(w.error());
              co_return;
            }
            out.wrote_data = true;
            std::string reply;
            std::vector<uint8_t> buf(4096);
            while (reply.find(want) == std::string::npos) {
              auto n = co_await t->Read(buf);
              if (!n) {
                out.status = Fail(n.error());
                co_return;
              }
              reply.append(reinterpret_cast<char*>(buf.data()), *n);
            }
            out.replies.push_back(reply);
          }
          out.status = co_await t->CloseWrite();
          if (!out.status) co_return;
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = co_await t->Read(buf);
            if (!n) {
              out.end = n.error();
              break;
            }
          }
          out.state = t->ConnectionState();
          (void)t->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(20));
    return out;
  }

  std::shared_ptr<tc::Config> ClientConfig(const Case& c) {
    auto tls = std::make_shared<component::ca::ClientConfig>();
    tls->clock = orvane::clock::System();
    tls->server_name = "localhost";
    tls->next_protos = c.peer == Peer::kNginx ? std::vector<std::string>{"http/1.1"}
                                                : std::vector<std::string>{"h2", "http/1.1"};
    auto roots = std::make_shared<component::ca::CertPool>();
    roots->AppendCertsFromPEM(Slurp(P("ca.pem")));
    tls->roots = roots;
    auto cfg = std::make_shared<tc::Config>();
    cfg->tls = tls;
    cfg->key_share_groups = c.client_key_shares;
    cfg->sessions = tc::NewMemorySessionCache();
    return cfg;
  }

};

TEST_F(OwnClientInterop, Matrix) {
  using namespace tc;
  const std::string kGnu13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:-GROUP-ALL:";
  const std::string kGnu12 = "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:-KX-ALL:";
  const Case cases[] = {
      {"openssl 1.3 aes128", Peer::kOpenSSL, {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"}, false, {}, kTls13, kAes128GcmSha256, kGroupX25519},
      {"openssl 1.3 aes256", Peer::kOpenSSL, {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "X25519"}, false, {}, kTls13, kAes256GcmSha384, kGroupX25519},
      {"openssl 1.3 chacha20", Peer::kOpenSSL, {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "X25519"}, false, {}, kTls13, kChaCha20Poly1305Sha256, kGroupX25519},
      {"openssl 1.3 p256 share", Peer::kOpenSSL, {"-tls1_3", "-groups", "P-256"}, true, {kGroupP256}, kTls13, kAes128GcmSha256, kGroupP256},
      {"openssl 1.3 p384 retry", Peer::kOpenSSL, {"-tls1_3", "-groups", "P-384"}, false, {}, kTls13, kAes128GcmSha256, kGroupP384, true},
      {"openssl 1.2 rsa aes128", Peer::kOpenSSL, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, false, {}, kTls12, kEcdheRsaAes128Gcm, kGroupX25519},
      {"openssl 1.2 rsa aes256", Peer::kOpenSSL, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-256"}, false, {}, kTls12, kEcdheRsaAes256Gcm, kGroupP256},
      {"openssl 1.2 rsa chacha20", Peer::kOpenSSL, {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, false, {}, kTls12, kEcdheRsaChaCha20, kGroupX25519},
      {"openssl 1.2 ecdsa aes128", Peer::kOpenSSL, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "P-384"}, true, {}, kTls12, kEcdheEcdsaAes128Gcm, kGroupP384},
      {"openssl 1.2 ecdsa chacha20", Peer::kOpenSSL, {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true, {}, kTls12, kEcdheEcdsaChaCha20, kGroupX25519},
      {"gnutls 1.3 aes128", Peer::kGnuTLS, {"--priority", kGnu13 + "+AES-128-GCM:+GROUP-X25519"}, false, {}, kTls13, kAes128GcmSha256, kGroupX25519},
      {"gnutls 1.3 chacha20 p256 retry", Peer::kGnuTLS, {"--priority", kGnu13 + "+CHACHA20-POLY1305:+GROUP-SECP256R1"}, false, {}, kTls13, kChaCha20Poly1305Sha256, kGroupP256, true},
      {"gnutls 1.3 aes256 p384 share", Peer::kGnuTLS, {"--priority", kGnu13 + "+AES-256-GCM:+GROUP-SECP384R1"}, true, {kGroupP384}, kTls13, kAes256GcmSha384, kGroupP384},
      {"gnutls 1.2 rsa aes256", Peer::kGnuTLS, {"--priority", kGnu12 + "+ECDHE-RSA:+AES-256-GCM"}, false, {}, kTls12, kEcdheRsaAes256Gcm, kGroupX25519},
      {"gnutls 1.2 ecdsa chacha20", Peer::kGnuTLS, {"--priority", kGnu12 + "+ECDHE-ECDSA:+CHACHA20-POLY1305"}, true, {}, kTls12, kEcdheEcdsaChaCha20, kGroupX25519},
      {"nginx 1.3 x25519", Peer::kNginx, {"ssl_protocols TLSv1.3"}, false, {}, kTls13, kAes128GcmSha256, kGroupX25519},
      {"nginx 1.3 p384 retry", Peer::kNginx, {"ssl_protocols TLSv1.3", "ssl_ecdh_curve secp384r1"}, true, {}, kTls13, kAes128GcmSha256, kGroupP384, true},
      {"nginx 1.2 ecdsa aes256", Peer::kNginx, {"ssl_protocols TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384"}, true, {}, kTls12, kEcdheEcdsaAes256Gcm, kGroupX25519},
      {"nginx 1.2 rsa chacha20", Peer::kNginx, {"ssl_protocols TLSv1.2", "ssl_ciphers ECDHE-RSA-CHACHA20-POLY1305"}, false, {}, kTls12, kEcdheRsaChaCha20, kGroupX25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer == Peer::kGnuTLS && !HaveProgram("gnutls-serv")) continue;
    if (c.peer == Peer::kNginx && !std::filesystem::exists("/usr/sbin/nginx")) continue;
    int port = 0;
    Child srv = StartPeer([&](int p) { return Start(c, p); }, &port);
    ASSERT_GT(srv.pid(), 0) << "server did not start";
    auto out = Run(c.peer, port, ClientConfig(c));
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.state.version, c.want_version);
    EXPECT_EQ(out.state.cipher_suite, c.want_suite);
    EXPECT_EQ(out.state.group, c.want_group);
    EXPECT_EQ(out.state.hello_retried, c.want_retry);
    EXPECT_EQ(out.state.negotiated_protocol, c.peer == Peer::kNginx ? "http/1.1" : "h2");
    EXPECT_EQ(out.state.peer_certificates.size(), 2u);
    if (c.want_version == tc::kTls12) { EXPECT_TRUE(out.state.extended_master_secret); }
    // Both rounds answered: the second one after the KeyUpdate of both sides in TLS 1.3.
    EXPECT_EQ(out.replies.size(), c.want_version == tc::kTls13 ? 2u : 1u);
    EXPECT_TRUE(Is(out.end, net::ErrEOF())) << out.end.Text();
    // nginx closes without answering close_notify; the other two answer it.
    if (c.peer != Peer::kNginx) { EXPECT_TRUE(out.state.close_notify_received); }
  }
}

// A ticket from the first connection resumes the second (no certificate messages then; the
// state keeps the certificates of the full handshake).
TEST_F(OwnClientInterop, TicketsResumeTheNextConnection) {
  const Case cases[] = {
      {"openssl", Peer::kOpenSSL, {"-tls1_3"}, false, {}, tc::kTls13, tc::kAes128GcmSha256, tc::kGroupX25519},
      {"gnutls", Peer::kGnuTLS, {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"}, false, {}, tc::kTls13, tc::kAes128GcmSha256, tc::kGroupX25519},
      {"nginx", Peer::kNginx, {"ssl_protocols TLSv1.3", "ssl_session_tickets on"}, false, {}, tc::kTls13, tc::kAes128GcmSha256, tc::kGroupX25519},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer == Peer::kGnuTLS && !HaveProgram("gnutls-serv")) continue;
    if (c.peer == Peer::kNginx && !std::filesystem::exists("/usr/sbin/nginx")) continue;
    if (c.peer == Peer::kOpenSSL) c.server_args.insert(c.server_args.end(), {"-naccept", "2"});
    int port = 0;
    Child srv = StartPeer([&](int p) { return Start(c, p); }, &port);
    ASSERT_GT(srv.pid(), 0) << "server did not start";
    auto cfg = ClientConfig(c);
    auto first = Run(c.peer, port, cfg);
    ASSERT_TRUE(first.status) << first.status.error().Text();
    EXPECT_FALSE(first.state.resumed);
    auto second = Run(c.peer, port, cfg);
    ASSERT_TRUE(second.status) << second.status.error().Text();
    EXPECT_TRUE(second.state.resumed);
    EXPECT_EQ(second.state.peer_certificates.size(), 2u);
    EXPECT_EQ(second.replies.size(), 2u);
  }
}

TEST_F(OwnClientInterop, CertificateForAnotherNameSendsNoData) {
  for (bool tls13 : {true, false}) {
    SCOPED_TRACE(tls13 ? "tls13" : "tls12");
    int port = 0;
    Child srv = StartPeer(
        [&](int p) {
          return Child({"openssl", "s_server", "-accept", std::to_string(p), "-cert",
                        P("misnamed.pem"), "-key", P("misnamed.key"), "-cert_chain", P("int.pem"),
                        "-rev", tls13 ? "-tls1_3" : "-tls1_2"},
                       P("openssl.log"));
        },
        &port);
    ASSERT_GT(srv.pid(), 0);
    Case c{"misnamed", Peer::kOpenSSL, {}, false, {}, 0, 0, 0};
    auto out = Run(Peer::kOpenSSL, port, ClientConfig(c));
    ASSERT_FALSE(out.status);
    EXPECT_NE(out.status.error().Text().find("localhost"), std::string::npos)
        << out.status.error().Text();
    EXPECT_FALSE(out.wrote_data);
    EXPECT_FALSE(out.state.handshake_complete);
  }
}

}  // namespace
}  // namespace velora::e2e
