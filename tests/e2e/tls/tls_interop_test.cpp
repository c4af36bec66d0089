// Our TLS client against openssl s_server and gnutls-serv.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "ntp/ntp.h"
#include "component/tls/client/client.h"
#include "component/tls/client/state.h"
#include "component/tls/tls.h"
#include "tests/e2e/cert_suite.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
using component::ca::ClientConfig;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TLSInterop : public CertSuite {
 protected:
  void SetUp() override {
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
    ASSERT_TRUE(ok_) << "certificate generation failed";
  }
  static std::string P(const std::string& f) { return (*dir_) / f; }

  std::shared_ptr<component::ca::CertPool> Roots() {
    auto p = std::make_shared<component::ca::CertPool>();
    p->AppendCertsFromPEM(Slurp(P("ca.pem")));
    return p;
  }
  // An engine trust pool that holds the test CA.
  component::ca::TrustStorePtr Trust() {
    auto t = std::make_shared<component::ca::TrustStore>();
    EXPECT_TRUE(t->Add(Slurp(P("ca.pem"))));
    return t;
  }

  struct Outcome {
    Status status;
    component::tls::ConnectionState state;
    std::string reply;
  };

  // Connects, handshakes, writes line and reads until want_reply bytes arrived; then closes,
  // after a close_notify when asked.
  Outcome Talk(int port, std::shared_ptr<ClientConfig> cfg, std::string line, size_t want_reply,
               bool close_notify = false) {
    asio::io_context ioc;
    Outcome out{Ok(), {}, {}};
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto c = co_await net::DialTCP(context::Background(),
                                         netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                                             static_cast<uint16_t>(port)));
          if (!c) {
            out.status = Fail(c.error());
            co_return;
          }
          auto t = component::tls::Conn::Client(*c, cfg);
          out.status = co_await t->Handshake();
          if (!out.status) co_return;
          out.state = t->State();
          if (line.empty()) co_return;
          auto w = co_await t->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
          if (!w) {
            out.status = Fail(w.error());
            co_return;
          }
          std::vector<uint8_t> buf(4096);
          while (out.reply.size() < want_reply) {
            auto n = co_await t->Read(buf);
            if (!n) {
              out.status = Fail(n.error());
              co_return;
            }
            out.reply.append(reinterpret_cast<char*>(buf.data()), *n);
          }
          if (close_notify) (void)co_await t->CloseWrite();
          (void)t->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(15));
    return out;
  }

};

std::shared_ptr<ClientConfig> Config(std::string sni) {
  auto c = std::make_shared<ClientConfig>();
  c->clock = orvane::clock::System();
  c->server_name = std::move(sni);
  return c;
}

TEST_F(TLSInterop, OpenSSLServerVersionsAlpnAndData) {
  struct Case {
    std::string name;
    std::string version_flag;
    int max_version;
    int want_version;
  } cases[] = {{"tls13", "-tls1_3", 0, TLS1_3_VERSION},
               {"tls12", "-tls1_2", 0, TLS1_2_VERSION},
               {"client caps at 1.2", "", TLS1_2_VERSION, TLS1_2_VERSION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Child srv = StartPeer(
        [&](int p) {
          std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(p),
                                           "-cert", P("leaf.pem"), "-key", P("leaf.key"),
                                           "-cert_chain", P("int.pem"), "-alpn", "h2,http/1.1",
                                           "-rev"};
          if (!c.version_flag.empty()) argv.push_back(c.version_flag);
          return Child(argv);
        },
        &port);
    ASSERT_GT(srv.pid(), 0) << "openssl s_server did not start";
    auto cfg = Config("localhost");
    cfg->roots = Roots();
    cfg->next_protos = {"h2", "http/1.1"};
    cfg->max_version = c.max_version;
    auto out = Talk(port, cfg, "hello\n", 6);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.state.version, c.want_version);
    EXPECT_EQ(out.state.negotiated_protocol, "h2");
    EXPECT_EQ(out.reply, "olleh\n");
    EXPECT_EQ(out.state.peer_certificates.size(), 2u);
  }
}

// Sessions resumed against openssl s_server: the second and later connections of one
// configuration resume (TLS 1.3 tickets, TLS 1.2 tickets, TLS 1.2 session ids from the server's
// cache, which keeps a session only of a connection that ended with a close_notify), a copy of
// the configuration starts afresh, and a resumed connection still reports the chain it was first
// verified with.
TEST_F(TLSInterop, OpenSSLServerResumesSessions) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int want_version;
    bool close_notify;
  } cases[] = {{"tls13 tickets", {"-tls1_3"}, TLS1_3_VERSION, false},
               {"tls12 tickets", {"-tls1_2"}, TLS1_2_VERSION, false},
               {"tls12 session ids", {"-tls1_2", "-no_ticket"}, TLS1_2_VERSION, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Child srv = StartPeer(
        [&](int p) {
          std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(p),
                                           "-cert", P("leaf.pem"), "-key", P("leaf.key"),
                                           "-cert_chain", P("int.pem"), "-rev"};
          argv.insert(argv.end(), c.flags.begin(), c.flags.end());
          return Child(argv);
        },
        &port);
    ASSERT_GT(srv.pid(), 0) << "openssl s_server did not start";
    auto cfg = Config("localhost");
    cfg->roots = Roots();
    auto copy = std::make_shared<ClientConfig>(*cfg);
    struct Step {
      std::shared_ptr<ClientConfig> cfg;
      bool resumed;
    };
    int i = 0;
    for (const Step& s : {Step{cfg, false}, Step{cfg, true}, Step{cfg, true}, Step{copy, false}}) {
      SCOPED_TRACE(i++);
      // The reply comes after the server's tickets: the client has taken them in by then.
      auto out = Talk(port, s.cfg, "resume\n", 7, c.close_notify);
      ASSERT_TRUE(out.status) << out.status.error().Text();
      EXPECT_EQ(out.reply, "emuser\n");
      EXPECT_EQ(out.state.version, c.want_version);
      EXPECT_EQ(out.state.did_resume, s.resumed);
      EXPECT_EQ(out.state.peer_certificates.size(), 2u);
    }
  }
}

TEST_F(TLSInterop, VerificationAndPins) {
  std::string leaf_fp = CertFingerprint(P("leaf.pem"));
  std::string int_fp = CertFingerprint(P("int.pem"));
  std::string misnamed_fp = CertFingerprint(P("misnamed.pem"));
  std::string ca_fp = CertFingerprint(P("ca.pem"));
  // Colon-separated upper-case form of the intermediate's pin.
  std::string int_fp_colons;
  for (size_t i = 0; i < int_fp.size(); i += 2) {
    if (i) int_fp_colons += ':';
    int_fp_colons += static_cast<char>(std::toupper(int_fp[i]));
    int_fp_colons += static_cast<char>(std::toupper(int_fp[i + 1]));
  }
  const std::time_t kFuture = 20L * 365 * 24 * 3600;
  struct Case {
    std::string name;
    std::string cert;  // leaf or misnamed
    std::string sni;
    std::string pin;
    std::string name_verify;
    bool skip_verify;
    bool future;  // the engine's clock far ahead: every certificate has expired
    std::string want_err;  // "" = success
  } cases[] = {
      {"valid chain", "leaf", "localhost", "", "", false, false, ""},
      {"ip name", "leaf", "127.0.0.1", "", "", false, false, ""},
      {"misnamed", "misnamed", "localhost", "", "", false, false,
       "x509: certificate is not valid for localhost"},
      {"expired by the clock", "leaf", "localhost", "", "", false, true,
       "x509: certificate has expired or is not yet valid"},
      {"leaf pin accepts misnamed", "misnamed", "localhost", misnamed_fp, "", true, false, ""},
      {"leaf pin accepts expired", "leaf", "localhost", leaf_fp, "", false, true, ""},
      {"intermediate pin", "leaf", "localhost", int_fp_colons, "", true, false, ""},
      {"intermediate pin misnamed", "misnamed", "localhost", int_fp, "", true, false,
       "x509: certificate is not valid for localhost"},
      {"intermediate pin expired", "leaf", "localhost", int_fp, "", true, true,
       "x509: certificate has expired or is not yet valid"},
      {"pin not in chain", "leaf", "localhost", ca_fp, "", true, false,
       "certificate fingerprints do not match"},
      {"name-cert-verify", "misnamed", "localhost", "", "other.example", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Child srv = StartPeer(
        [&](int p) {
          return Child({"openssl", "s_server", "-accept", std::to_string(p), "-cert",
                        P(c.cert + ".pem"), "-key", P(c.cert + ".key"), "-cert_chain", P("int.pem"),
                        "-rev"});
        },
        &port);
    ASSERT_GT(srv.pid(), 0) << "openssl s_server did not start";
    auto trust = std::make_shared<component::ca::TrustStore>();
    ASSERT_TRUE(trust->Add(Slurp(P("ca.pem"))));
    // The engine's clock (NTP-corrected) is what every verifier reads.
    auto offset = std::make_shared<ntp::Offset>();
    offset->Set(std::chrono::seconds(c.future ? kFuture : 0));
    component::ca::Option opt;
    opt.trust = trust;
    opt.TLSConfig = Config(c.sni);
    opt.TLSConfig->clock = ntp::Corrected(clock::System(), offset);
    opt.TLSConfig->insecure_skip_verify = c.skip_verify;
    opt.Fingerprint = c.pin;
    opt.NameCertVerify = c.name_verify;
    auto cfg = component::ca::GetTLSConfig(opt);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto out = Talk(port, *cfg, "abc\n", 4);
    if (c.want_err.empty()) {
      ASSERT_TRUE(out.status) << out.status.error().Text();
      EXPECT_EQ(out.reply, "cba\n");
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().Text(), c.want_err);
    }
  }
}

TEST_F(TLSInterop, ClientCertificates) {
  struct Case {
    std::string name;
    bool with_cert;
    bool want_ok;
  } cases[] = {{"presented", true, true}, {"missing", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Child srv = StartPeer(
        [&](int p) {
          return Child({"openssl", "s_server", "-accept", std::to_string(p), "-cert", P("leaf.pem"),
                        "-key", P("leaf.key"), "-cert_chain", P("int.pem"), "-rev", "-Verify", "3",
                        "-CAfile", P("ca.pem"), "-verify_return_error", "-chainCAfile",
                        P("int.pem")});
        },
        &port);
    ASSERT_GT(srv.pid(), 0) << "openssl s_server did not start";
    component::ca::Option opt;
    opt.trust = Trust();
    opt.TLSConfig = Config("localhost");
    if (c.with_cert) {
      opt.Certificate = Slurp(P("client.chain.pem"));
      opt.PrivateKey = Slurp(P("client.key"));
    }
    auto cfg = component::ca::GetTLSConfig(opt);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto out = Talk(port, *cfg, "xyz\n", 4);
    EXPECT_EQ(static_cast<bool>(out.status), c.want_ok)
        << (out.status ? "" : out.status.error().Text());
    if (c.want_ok) { EXPECT_EQ(out.reply, "zyx\n"); }
  }
}

TEST_F(TLSInterop, GnuTLSServer) {
  if (!HaveProgram("gnutls-serv")) GTEST_SKIP() << "gnutls-serv not installed (package gnutls-bin)";
  struct Case {
    std::string name;
    std::string priority;
    bool client_cert;
    int want_version;
  } cases[] = {
      {"tls13", "NORMAL:-VERS-ALL:+VERS-TLS1.3", false, TLS1_3_VERSION},
      {"tls12", "NORMAL:-VERS-ALL:+VERS-TLS1.2", false, TLS1_2_VERSION},
      {"tls13 client cert", "NORMAL:-VERS-ALL:+VERS-TLS1.3", true, TLS1_3_VERSION},
      {"tls12 client cert", "NORMAL:-VERS-ALL:+VERS-TLS1.2", true, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Child srv = StartPeer(
        [&](int p) {
          std::vector<std::string> argv = {"gnutls-serv", "--port", std::to_string(p), "--echo",
                                           "--x509certfile", P("leaf.chain.pem"), "--x509keyfile",
                                           P("leaf.key"), "--priority", c.priority, "--alpn", "h2",
                                           "--alpn", "http/1.1"};
          if (c.client_cert) {
            argv.insert(argv.end(), {"--require-client-cert", "--verify-client-cert",
                                     "--x509cafile", P("ca.pem")});
          }
          return Child(argv, P("gnutls.log"));
        },
        &port);
    ASSERT_GT(srv.pid(), 0) << "gnutls-serv did not start";
    component::ca::Option opt;
    opt.trust = Trust();
    opt.TLSConfig = Config("localhost");
    opt.TLSConfig->next_protos = {"http/1.1"};
    if (c.client_cert) {
      opt.Certificate = Slurp(P("client.chain.pem"));
      opt.PrivateKey = Slurp(P("client.key"));
    }
    auto cfg = component::ca::GetTLSConfig(opt);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto out = Talk(port, *cfg, "ping\n", 5);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.state.version, c.want_version);
    EXPECT_EQ(out.state.negotiated_protocol, "http/1.1");
    EXPECT_EQ(out.reply, "ping\n");
  }
}

}  // namespace
// One state for every TLS connection kind of the engine: the OpenSSL-driven stream and the own
// client report the same negotiated facts through GetTLSConnectionState; a plain connection and
// a wrapper around a TLS connection report the empty state.
TEST_F(TLSInterop, ConnectionStateOfEveryKind) {
  int port = 0;
  Child srv = StartPeer(
      [&](int p) {
        return Child({"openssl", "s_server", "-accept", std::to_string(p), "-cert", P("leaf.pem"),
                      "-key", P("leaf.key"), "-cert_chain", P("int.pem"), "-alpn", "h2,http/1.1",
                      "-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-rev"});
      },
      &port);
  ASSERT_GT(srv.pid(), 0) << "openssl s_server did not start";
  auto tls = Config("localhost");
  tls->roots = Roots();
  tls->next_protos = {"h2", "http/1.1"};
  auto own = std::make_shared<component::tls::client::Config>();
  own->tls = tls;
  const auto addr = netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                        static_cast<uint16_t>(port));

  std::vector<component::tls::ConnectionState> states;
  component::tls::ConnectionState plain, wrapped;
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int kind = 0; kind < 2; ++kind) {
          auto c = co_await net::DialTCP(context::Background(), addr);
          CO_ASSERT(c);
          if (kind == 0) plain = component::tls::GetTLSConnectionState(*c);
          net::ConnPtr t;
          if (kind == 0) {
            auto stream = component::tls::Conn::Client(*c, tls);
            CO_ASSERT(co_await stream->Handshake());
            t = stream;
          } else {
            auto client = component::tls::client::Conn::New(*c, own);
            CO_ASSERT(co_await client->Handshake());
            t = client;
          }
          states.push_back(component::tls::GetTLSConnectionState(t));
          wrapped = component::tls::GetTLSConnectionState(
              std::make_shared<net::nettest::RecordingConn>(t));
          (void)t->Close();
        }
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(15));

  EXPECT_FALSE(plain.handshake_complete);
  EXPECT_EQ(plain.negotiated_protocol, "");
  EXPECT_FALSE(wrapped.handshake_complete);
  ASSERT_EQ(states.size(), 2u);
  for (const auto& st : states) {
    EXPECT_TRUE(st.handshake_complete);
    EXPECT_EQ(st.version, TLS1_3_VERSION);
    EXPECT_EQ(st.cipher_suite, 0x1302);  // TLS_AES_256_GCM_SHA384
    EXPECT_EQ(st.negotiated_protocol, "h2");
    EXPECT_EQ(st.server_name, "localhost");
    EXPECT_EQ(st.peer_certificates.size(), 2u);
    EXPECT_FALSE(st.did_resume);
  }
}

}  // namespace velora::e2e
