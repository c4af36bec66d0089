// The ssh outbound, built by the proxy parser from configuration maps, against Debian's sshd and
// dropbear (black boxes) on loopback: password and key authentication (ed25519, RSA, ECDSA,
// encrypted keys in both formats, keys as files under the engine home and as inline text), the
// refusal of key paths outside the safe paths, host-key pinning (the match, and the mismatch text
// with no client kept), host-key-algorithms deciding which host key the server proves, a restart
// of the server followed by a new connection, and 50 concurrent dials on one SSH connection.
#include "tests/e2e/ssh/ssh_testing.h"
#include "tests/e2e/outbound/interop_testing.h"

#include "adapter/outbound/ssh/ssh.h"
#include "constant/path/path.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::SshServer;
using Kind = SshServer::Kind;

// Value-parameterised fixture in which SetUp prepares and starts a server of the kind under test.
// Gtest builds a new fixture object for each test and each kind, so no test sees the keys, port,
// log or connections of another. Map, Env and Make or Outbound then turn a test's JSON fields into
// a proxy that dials this server.
class SshInterop : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves the test body out, so a machine without
    // the server reports a skip rather than a failure.
    if (!SshServer::Available(GetParam())) GTEST_SKIP() << "the SSH server is not installed";
    // Prepare has to come before Start: it makes the host keys, the authorized keys and the shadow
    // file that the server's start command and configuration name.
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start()) << s.Log();
  }

  // Splices fields into the object as raw JSON after a comma, so fields must hold at least one
  // member and no trailing comma. The port is read at the time of the call, so a map made before
  // Start would carry port 0.
  std::string Map(const std::string& fields) const {
    return R"({"name":"s","type":"ssh","server":"127.0.0.1","port":)" + std::to_string(s.port) +
           R"(,"username":"root",)" + fields + "}";
  }
  std::shared_ptr<adapter::outbound::Environment> Env() const {
    auto ob = adapter::outbound::testing::TestEnvironment();
    // The home is the directory where Prepare writes the user keys, which is why a case can name a
    // key simply as "id_ed25519".
    ob->paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(),
                                                         s.dir.path.string(), false,
                                                         std::vector<std::string>{});
    return ob;
  }

  // The proxy of a map (JSON fields without braces) as the proxy parser makes it; the engine home
  // is the server's directory.
  Result<constant::ProxyPtr> Make(const std::string& fields) {
    // Errors of the option map come back in the Result, but boost::json::parse throws on malformed
    // text, so a slip in a test's raw string shows up as an exception and not as a parser error.
    adapter::ParseEnv env = adapter::testing::TestParseEnv();
    env.outbound = Env();
    return adapter::ParseProxy(boost::json::parse(Map(fields)).as_object(), env);
  }

  // The outbound itself, to look at its stored client.
  std::shared_ptr<adapter::outbound::Ssh> Outbound(const std::string& fields) {
    // Follows the steps by hand, decoding the map into SshOption and handing it to NewSsh, because
    // the tests need the concrete Ssh type for CurrentClient. A failure is recorded with EXPECT,
    // since ASSERT macros cannot be used in a function that returns a value; the caller then gets
    // null and has to check for it.
    adapter::outbound::SshOption opt;
    auto st = structure::NewTagDecoder("proxy").Decode(boost::json::parse(Map(fields)).as_object(), &opt);
    EXPECT_TRUE(st) << st.error().Text();
    auto o = adapter::outbound::NewSsh(std::move(opt), Env());
    EXPECT_TRUE(o) << o.error().Text();
    return o ? *o : nullptr;
  }
  // A proxy over ob (for the round-trip helpers).
  static constant::ProxyPtr AsProxy(std::shared_ptr<adapter::outbound::Ssh> ob) {
    // The proxy shares ownership of ob, so a test can keep its own pointer and look at the stored
    // client after dialling through the proxy.
    return adapter::NewProxy(std::move(ob), adapter::testing::TestProxyDeps());
  }

  // Returns the text as a JSON string, quotes included. Key files need this: the line breaks of a
  // PEM key become \n escapes, where pasting them raw would make the map invalid JSON.
  static std::string Json(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

  SshServer s{GetParam()};
};

TEST_P(SshInterop, AuthenticatesWithPasswordAndEveryKeyKind) {
  // A fragment without a leading comma; the two encrypted-key cases put it after a private-key
  // member that ends in one.
  const std::string pass = std::string(R"("private-key-passphrase":")") + velora::e2e::kSshKeyPassphrase + "\"";
  struct Case {
    std::string name, fields;
  };
  // Each entry must log in. The last one shows that a wrong password beside a good key does no
  // harm, and the inline RSA text shows that private-key takes the key itself as well as a path.
  const std::vector<Case> cases = {
      {"password", R"("password":")" + std::string(velora::e2e::kSshPassword) + "\""},
      {"ed25519 file, relative to the home", R"("private-key":"id_ed25519")"},
      {"RSA PEM as inline text", R"("private-key":)" + Json(velora::e2e::ReadAll(s.dir / "id_rsa"))},
      {"ECDSA file, absolute", R"("private-key":)" + Json(s.dir / "id_ecdsa")},
      {"encrypted OpenSSH key", R"("private-key":"id_enc",)" + pass},
      {"encrypted PEM key", R"("private-key":"id_enc_pem",)" + pass},
      {"key first, then a wrong password", R"("private-key":"id_ed25519","password":"wrong")"},
  };
  for (const auto& c : cases) {
    auto p = Make(c.fields);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    // The lambda captures p and c by reference, so WithEcho has to finish the coroutine before it
    // returns; the tests below depend on the same thing when they read results right after the
    // call.
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_TRUE(tcp) << c.name << ": " << Err(tcp);
      (void)(*p)->Adapter()->Close();
    });
  }

  // A wrong password cannot be noticed while the outbound is built, so building succeeds and the
  // error appears with the first dial. The concrete outbound is used here to show that a failed
  // login leaves no stored client behind.
  auto wrong = Outbound(R"("password":"not the password")");
  ASSERT_TRUE(wrong);
  WithEcho([&](const Echo& e) -> Task<void> {
    auto tcp = co_await TcpRoundTrip(AsProxy(wrong), e.tcp_port);
    EXPECT_EQ(Err(tcp),
              "ssh: unable to authenticate, attempted methods [none password], no supported "
              "methods remain");
    EXPECT_FALSE(wrong->CurrentClient());
  });
  // Unlike a wrong password, a key that cannot be decrypted is found while the proxy is built, so
  // Make itself fails and no echo server or dial is needed. The two texts tell a missing
  // passphrase from a wrong one.
  auto no_phrase = Make(R"("private-key":"id_enc")");
  ASSERT_FALSE(no_phrase);
  EXPECT_EQ(no_phrase.error().Text(), "ssh: this private key is passphrase protected");
  auto bad_phrase = Make(R"("private-key":"id_enc","private-key-passphrase":"nope")");
  ASSERT_FALSE(bad_phrase);
  EXPECT_EQ(bad_phrase.error().Text(), "ssh: the passphrase does not decrypt the private key");
}

TEST_P(SshInterop, RefusesKeyPathsOutsideTheSafePaths) {
  // One absolute path and one that climbs out of the home with "..". The error is about the
  // location, so neither file has to exist.
  for (const std::string path : {"/etc/ssh/ssh_host_ed25519_key", "../elsewhere/id_ed25519"}) {
    auto p = Make(R"("private-key":")" + path + "\"");
    ASSERT_FALSE(p) << path;
    // rfind with position 0 can match only at the start, so this is a prefix test; whatever
    // follows the colon is left unchecked.
    EXPECT_EQ(p.error().Text().rfind("path is not subpath of home directory or SAFE_PATHS: ", 0), 0u)
        << p.error().Text();
  }
}

TEST_P(SshInterop, PinsHostKeysAndChoosesHostKeyAlgorithms) {
  // Ends in a comma, so the fields of every case must be non-empty. That is why the case without a
  // pin still carries a harmless "udp" member.
  const std::string auth = R"("private-key":"id_ed25519",)";
  // HostKey drops the comment at the end of the .pub line, leaving type and base64. The same
  // string therefore serves as the pin and as the key expected in the mismatch text.
  const std::string ed = s.HostKey("ed25519"), rsa = s.HostKey("rsa"), ec = s.HostKey("ecdsa");
  struct Case {
    std::string name, fields;
    std::string want_key;  // empty: the dial succeeds; else the key the mismatch names
  };
  // With no host-key-algorithms the server proves its ed25519 key, so pinning only RSA fails and
  // the error names ed. Asking for the rsa-sha2 algorithms makes the same pin succeed. The ECDSA
  // case turns this round: ed is pinned, the server is made to show ec, and the error names ec.
  const std::vector<Case> cases = {
      {"ed25519 pinned", R"("host-key":[)" + Json(ed) + "]", ""},
      {"either of two pinned", R"("host-key":[)" + Json(rsa) + "," + Json(ed) + "]", ""},
      {"RSA pinned, ed25519 shown", R"("host-key":[)" + Json(rsa) + "]", ed},
      {"RSA pinned, RSA asked for",
       R"("host-key":[)" + Json(rsa) + R"(],"host-key-algorithms":["rsa-sha2-512","rsa-sha2-256"])", ""},
      {"RSA with SHA-256", R"("host-key":[)" + Json(rsa) + R"(],"host-key-algorithms":["rsa-sha2-256"])", ""},
      {"ECDSA asked for, ed25519 pinned",
       R"("host-key":[)" + Json(ed) + R"(],"host-key-algorithms":["ecdsa-sha2-nistp256"])", ec},
      {"no pin", "\"udp\":false", ""},
  };
  for (const auto& c : cases) {
    // A new outbound for each case, so no client stored under an earlier pin can answer the dial.
    auto ob = Outbound(auth + c.fields);
    ASSERT_TRUE(ob) << c.name;
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(AsProxy(ob), e.tcp_port);
      if (c.want_key.empty()) {
        EXPECT_TRUE(tcp) << c.name << ": " << Err(tcp);
        // A matching key leaves the client stored for later dials; in the branch below, a mismatch
        // must leave none.
        EXPECT_TRUE(ob->CurrentClient()) << c.name;
      } else {
        EXPECT_EQ(Err(tcp), "host key mismatch, server send :" + c.want_key) << c.name;
        EXPECT_FALSE(ob->CurrentClient()) << c.name;
      }
      (void)ob->Close();
    });
  }
  // An entry that is not a valid key is refused when the proxy is built, and the message repeats
  // the entry in full.
  auto bad = Make(auth + R"("host-key":["ssh-ed25519 notbase64!"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse host key :ssh-ed25519 notbase64!");
}

TEST_P(SshInterop, ReconnectsAfterTheServerRestarts) {
  auto ob = Outbound(R"("private-key":"id_ed25519")");
  ASSERT_TRUE(ob);
  auto p = AsProxy(ob);
  transport::ssh::ClientPtr first;
  WithEcho([&](const Echo& e) -> Task<void> {
    auto tcp = co_await TcpRoundTrip(p, e.tcp_port);
    EXPECT_TRUE(tcp) << Err(tcp);
    first = ob->CurrentClient();
    EXPECT_TRUE(first);
    // The proxy was built with this port in its map, so the restarted server must take the same
    // one. Given a port, Start tries up to 50 times, as the port may not be free at once.
    const int port = s.port;
    // Stop also kills the processes serving open connections; with only the listener gone, the old
    // SSH connection could live on and the client would have no reason to reconnect.
    s.Stop();
    EXPECT_TRUE(s.Start(port)) << s.Log();
    // The end of the old connection clears the stored client.
    auto& clk = *clock::System();
    // Polls for at most 200 × 25 ms = 5 s and stops as soon as the client is cleared. The awaited
    // sleep lets other work on this executor run, which a blocking sleep would hold up.
    for (int i = 0; i < 200 && ob->CurrentClient(); ++i) (void)co_await clk.SleepUntil(clk.Now() + 25ms);
    EXPECT_FALSE(ob->CurrentClient());
    // The same proxy object dials again without being rebuilt, and the checks after it ask for a
    // stored client that differs from first.
    auto again = co_await TcpRoundTrip(p, e.tcp_port);
    EXPECT_TRUE(again) << Err(again);
    EXPECT_TRUE(ob->CurrentClient());
    EXPECT_NE(ob->CurrentClient(), first);
    (void)ob->Close();
  });
}

TEST_P(SshInterop, FiftyConcurrentDialsShareOneConnection) {
  auto p = Make(R"("private-key":"id_ed25519")");
  ASSERT_TRUE(p);
  // Atomic, so the count is right whichever thread a dial resumes on.
  std::atomic<int> ok{0};
  WithEcho([&](const Echo& e) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The dials refer to done, e, p and ok by reference. Waiting on the latch keeps this
    // coroutine's frame, and so done, alive until all 50 have counted down.
    async::Latch done(50);
    for (int i = 0; i < 50; ++i) {
      runtime::Spawn(ex, [&]() -> Task<void> {
        auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
        EXPECT_TRUE(tcp) << Err(tcp);
        if (tcp) ++ok;
        // Reached after a failed dial too; counting only successes would leave Wait hanging
        // instead of reporting the failure.
        done.CountDown();
      }, "dial");
    }
    (void)co_await done.Wait();
    (void)(*p)->Adapter()->Close();
  });
  EXPECT_EQ(ok.load(), 50);
  // One SSH connection, authenticated once.
  const std::string accepted = GetParam() == Kind::kOpenSSH ? "Accepted publickey" : "Pubkey auth succeeded";
  EXPECT_EQ(s.LogCount(accepted), 1) << s.Log();
}

INSTANTIATE_TEST_SUITE_P(Servers, SshInterop, ::testing::Values(Kind::kOpenSSH, Kind::kDropbear),
                         [](const auto& i) {
                           // Gives the tests readable endings, such as /sshd; gtest allows only
                           // letters, digits and underscores here.
                           return i.param == Kind::kOpenSSH ? std::string("sshd") : std::string("dropbear");
                         });

}  // namespace
}  // namespace orvane::e2e

namespace orvane::e2e {
namespace {

using interop::Echo;
using interop::Pattern;
using interop::WithEcho;
namespace ssh = transport::ssh;

// Every cipher and MAC of the client, each forced as the only one offered, against the servers
// (dropbear lacks the GCM ciphers, AES-192, SHA-512 MACs and the encrypt-then-MAC order): a key exchange, a
// channel and 1 MiB each way.
TEST(SshTransportInterop, EveryCipherAndMacAgainstTheServers) {
  // One cipher and MAC pair; dropbear says whether the pair is also run against that server. A MAC
  // is listed even for the chacha20-poly1305 and GCM ciphers, which authenticate packets
  // themselves.
  struct Suite {
    std::string cipher, mac;
    bool dropbear;
  };
  const std::vector<Suite> suites = {
      {"chacha20-poly1305@openssh.com", "hmac-sha2-256", true},
      {"aes128-gcm@openssh.com", "hmac-sha2-256", false},
      {"aes256-gcm@openssh.com", "hmac-sha2-256", false},
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", false},
      {"aes256-ctr", "hmac-sha2-512-etm@openssh.com", false},
      {"aes192-ctr", "hmac-sha2-256", false},
      {"aes256-ctr", "hmac-sha2-512", false},
      {"aes128-ctr", "hmac-sha2-256", true},
      {"aes256-ctr", "hmac-sha2-256", true},
  };
  for (Kind kind : {Kind::kOpenSSH, Kind::kDropbear}) {
    // Moves on to the other kind, where GTEST_SKIP would leave the whole test.
    if (!SshServer::Available(kind)) continue;
    SshServer s(kind);
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start()) << s.Log();
    auto key = ssh::ParsePrivateKey(velora::e2e::ReadAll(s.dir / "id_ed25519"), "");
    ASSERT_TRUE(key);
    for (const auto& suite : suites) {
      if (kind == Kind::kDropbear && !suite.dropbear) continue;
      const std::string name = suite.cipher + " " + suite.mac;
      WithEcho([&](const Echo& e) -> Task<void> {
        auto tcp = co_await net::DialTCP(context::Background(), interop::Loopback(s.port));
        EXPECT_TRUE(tcp) << name;
        // ASSERT macros expand to a plain return, which a coroutine may not contain, so each check
        // that guards later code is an EXPECT followed by co_return.
        if (!tcp) co_return;
        ssh::ClientConfig cfg;
        cfg.clock = orvane::clock::System();
        cfg.user = "root";
        cfg.key = std::make_shared<const ssh::PrivateKey>(*key);
        // With a single name in each list, negotiation either agrees on it or fails; it cannot
        // fall back to another cipher and pass unnoticed.
        cfg.transport.ciphers = {suite.cipher};
        cfg.transport.macs = {suite.mac};
        auto c = co_await ssh::Client::Connect(*tcp, cfg);
        EXPECT_TRUE(c) << name << ": " << (c ? "" : c.error().Text());
        if (!c) co_return;
        EXPECT_EQ((*c)->GetTransport().Algorithms()[2], suite.cipher) << name;
        auto ch = co_await (*c)->DialTCP("127.0.0.1", e.tcp_port);
        EXPECT_TRUE(ch) << name;
        if (ch) {
          const interop::Bytes data = Pattern(1 << 20, 3);
          interop::Bytes got(data.size());
          size_t sent = 0, read = 0;
          // Writing and reading alternate. Sending everything first could stall, because the
          // echoed data would fill the flow-control windows while nobody reads. Once all is sent
          // the loop only reads, and an error breaks out with read short, which the size check
          // reports.
          while (read < data.size()) {
            if (sent < data.size()) {
              auto w = co_await (*ch)->Write(std::span<const uint8_t>(data).subspan(sent, 65536));
              if (!w) break;
              sent += *w;
            }
            auto r = co_await (*ch)->Read(std::span<uint8_t>(got).subspan(read));
            if (!r) break;
            read += *r;
          }
          EXPECT_EQ(read, data.size()) << name;
          EXPECT_TRUE(got == data) << name;
          (void)(*ch)->Close();
        }
        (void)(*c)->Close();
      });
    }
  }
}

// sshd re-keying every 256 KiB in both directions: the client answers each key exchange the
// server starts while 8 MiB cross each way on one channel.
TEST(SshTransportInterop, ServerRekeysAreAnswered) {
  if (!SshServer::Available(Kind::kOpenSSH)) GTEST_SKIP() << "sshd is not installed";
  SshServer s(Kind::kOpenSSH);
  // Has to be set before Start, which appends it to the sshd_config it writes.
  s.sshd_extra = "RekeyLimit 256K\n";
  ASSERT_TRUE(s.Prepare());
  ASSERT_TRUE(s.Start()) << s.Log();
  auto key = ssh::ParsePrivateKey(velora::e2e::ReadAll(s.dir / "id_ed25519"), "");
  ASSERT_TRUE(key);
  WithEcho([&](const Echo& e) -> Task<void> {
    auto tcp = co_await net::DialTCP(context::Background(), interop::Loopback(s.port));
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    ssh::ClientConfig cfg;
    cfg.clock = orvane::clock::System();
    cfg.user = "root";
    cfg.key = std::make_shared<const ssh::PrivateKey>(*key);
    auto c = co_await ssh::Client::Connect(*tcp, cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) co_return;
    auto ch = co_await (*c)->DialTCP("127.0.0.1", e.tcp_port);
    EXPECT_TRUE(ch);
    if (ch) {
      // 8 MiB is 32 times the 256 KiB limit. One key exchange renews the keys of both directions,
      // so about 32 may serve for both, and the final check asks for at least 30.
      const interop::Bytes data = Pattern(8 << 20, 5);
      interop::Bytes got(data.size());
      size_t sent = 0, read = 0;
      while (read < data.size()) {
        if (sent < data.size()) {
          auto w = co_await (*ch)->Write(std::span<const uint8_t>(data).subspan(sent, 65536));
          // Checked inside the loop so that the error text of a write or read broken by a key
          // exchange is printed, not just a short count.
          EXPECT_TRUE(w) << (w ? "" : w.error().Text());
          if (!w) break;
          sent += *w;
        }
        auto r = co_await (*ch)->Read(std::span<uint8_t>(got).subspan(read));
        EXPECT_TRUE(r) << (r ? "" : r.error().Text());
        if (!r) break;
        read += *r;
      }
      EXPECT_EQ(read, data.size());
      EXPECT_TRUE(got == data);
      (void)(*ch)->Close();
    }
    // The echo alone could pass on a connection that failed right after the last byte, so the
    // client must also still be open.
    EXPECT_FALSE((*c)->IsClosed()) << (*c)->Err().Text();
    // 16 MiB at one key exchange per 256 KiB (at least one per direction's limit).
    EXPECT_GE((*c)->GetTransport().KeyExchanges(), 30);
    (void)(*c)->Close();
  });
}

}  // namespace
}  // namespace orvane::e2e
