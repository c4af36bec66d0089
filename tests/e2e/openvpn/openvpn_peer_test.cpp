// The OpenVPN client session against Debian's openvpn 2.6 server: for each transport, protection,
// cipher and credential, the handshake completes, the pushed settings arrive, and an ICMP echo
// request sent through the data channel to the server's tunnel address is answered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <optional>
#include <random>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "tests/e2e/openvpn/openvpn_testing.h"
#include "transport/openvpn/client.h"
#include "component/dialer/dialer_testing.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::transport::openvpn;
using velora::e2e::OpenVPNNet;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IPv4 ICMP echo request from src to dst with `size` payload bytes of `fill`.
Bytes EchoRequest(const netip::Addr& src, const netip::Addr& dst, uint16_t seq, size_t size,
                  uint8_t fill) {
  Bytes p(20 + 8 + size, fill);
  std::fill(p.begin(), p.begin() + 28, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  uint16_t c = Checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = 8;
  p[21] = 0;
  p[22] = p[23] = 0;
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  c = Checksum(p.data() + 20, p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

bool IsEchoReply(const Bytes& p, uint16_t seq, size_t size, uint8_t fill) {
  if (p.size() != 28 + size || (p[0] >> 4) != 4 || p[9] != 1 || p[20] != 0) return false;
  if ((uint16_t(p[26]) << 8 | p[27]) != seq) return false;
  for (size_t i = 28; i < p.size(); ++i)
    if (p[i] != fill) return false;
  return true;
}

// Packet I/O over a poor path: drops a share of the packets each way, sends some twice and holds
// some back until the next one has gone (reordering).
class LossyIO final : public PacketIO {
 public:
  LossyIO(PacketIOPtr inner, double loss, uint64_t seed) : in_(std::move(inner)), loss_(loss), rng_(seed) {}
  Executor GetExecutor() const override { return in_->GetExecutor(); }
  Task<Result<Bytes>> ReadPacket() override {
    while (true) {
      if (!dup_.empty()) {
        Bytes p = std::move(dup_.front());
        dup_.pop_front();
        co_return p;
      }
      auto p = co_await in_->ReadPacket();
      if (!p) co_return p;
      if (Chance() < loss_) continue;
      if (Chance() < 0.1) dup_.push_back(*p);
      co_return p;
    }
  }
  Task<Status> WritePacket(std::span<const uint8_t> p) override {
    if (Chance() < loss_) co_return Ok();
    Bytes mine(p.begin(), p.end());
    if (!held_ && Chance() < 0.2) {
      held_ = std::move(mine);
      co_return Ok();
    }
    if (auto s = co_await in_->WritePacket(mine); !s) co_return s;
    if (Chance() < 0.1) (void)co_await in_->WritePacket(mine);
    if (held_) {
      Bytes late = std::move(*held_);
      held_.reset();
      co_return co_await in_->WritePacket(late);
    }
    co_return Ok();
  }
  Status Close() override { return in_->Close(); }
  bool Lossy() const override { return true; }

 private:
  double Chance() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  PacketIOPtr in_;
  double loss_;
  std::mt19937_64 rng_;
  std::deque<Bytes> dup_;
  std::optional<Bytes> held_;
};

// Packet I/O that stops hearing the server a while after its first packet: what the server sends
// later (an AUTH_FAILED when its own wait ends) never arrives, so only the client's own deadlines
// end a wait.
class DeafIO final : public PacketIO {
 public:
  DeafIO(PacketIOPtr inner, std::chrono::milliseconds after) : in_(std::move(inner)), after_(after) {}
  Executor GetExecutor() const override { return in_->GetExecutor(); }
  Task<Result<Bytes>> ReadPacket() override {
    while (true) {
      auto p = co_await in_->ReadPacket();
      if (!p) co_return p;
      const auto now = clock::System()->Now();
      if (!first_) first_ = now;
      if (now - *first_ < after_) co_return p;
    }
  }
  Task<Status> WritePacket(std::span<const uint8_t> p) override { return in_->WritePacket(p); }
  Status Close() override { return in_->Close(); }
  bool Lossy() const override { return in_->Lossy(); }

 private:
  PacketIOPtr in_;
  std::chrono::milliseconds after_;
  std::optional<clock::TimePoint> first_;
};

struct Case {
  std::string name;
  std::string proto;
  std::string server_extra;
  std::function<void(ClientConfig&, const OpenVPNNet&)> client;
  std::string want_cipher;
  std::string want_error;  // the handshake fails with this text inside
  size_t echo_size = 56;
  uint8_t echo_fill = 0x5a;
};

class OpenVPNPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = OpenVPNNet::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(net_.Setup());
  }

  ClientConfig Base(const std::string& proto) {
    ClientConfig c;
    c.remote_host = OpenVPNNet::kServerAddr;
    c.remote_port = 1194;
    c.proto = proto;
    c.ca = net_.File("ca.crt");
    c.cert = net_.File("client.crt");
    c.key = net_.File("client.key");
    return c;
  }

  struct Outcome {
    Error err;
    PushReply push;
    std::string cipher;
    bool echo = false;
    bool data_v2 = false;
    int rekeys = 0;
    int lost = 0;
    int decompressed = 0;
    std::vector<uint8_t> key_ids;
    int session_pushes = 0;
    std::string auth_password;  // what the last key exchange authenticated with
  };

  // Connects, runs the handshake and `echoes` echo requests (one every `gap`); returns what
  // happened.
  Outcome Run(ClientConfig cfg, int echoes = 1, std::chrono::milliseconds gap = std::chrono::milliseconds(0),
              size_t size = 56, uint8_t fill = 0x5a, double loss = 0, uint64_t seed = 1) {
    Outcome out;
    if (auto s = cfg.Prepare(); !s) {
      out.err = s.error();
      return out;
    }
    asio::io_context io;
    auto task = [&]() -> net::Task<void> {
      auto ctx = context::WithClock(context::Background(), clock::System());
      auto [hctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(loss > 0 ? 160 : 30));
      const auto remote = netip::MustParseAddrPort(cfg.RemoteAddress());
      PacketIOPtr pio;
      if (cfg.proto == "tcp") {
        auto conn = co_await component::dialer::DialContext(
            hctx, "tcp", cfg.RemoteAddress(), component::dialer::testing::WithTestParts());
        if (!conn) {
          out.err = conn.error();
          co_return;
        }
        pio = NewStreamPacketIO(*conn);
      } else {
        auto pc = co_await component::dialer::ListenPacket(hctx, "udp", "", remote,
                                                            component::dialer::testing::WithTestParts());
        if (!pc) {
          out.err = pc.error();
          co_return;
        }
        pio = NewDatagramPacketIO(*pc, remote);
        if (loss > 0) pio = std::make_shared<LossyIO>(pio, loss, seed);
        if (deaf_after_.count()) pio = std::make_shared<DeafIO>(pio, deaf_after_);
      }
      auto client = Client::New(cfg, pio, clock::System());
      if (!client) {
        out.err = client.error();
        co_return;
      }
      auto push = co_await (*client)->Handshake(hctx);
      if (!push) {
        out.err = push.error();
        (void)(*client)->Close();
        co_return;
      }
      out.push = *push;
      out.cipher = (*client)->NegotiatedCipher();
      const netip::Addr me = push->prefixes.front().addr();
      const netip::Addr server = netip::MustParseAddr(OpenVPNNet::kTunnelServer);
      // One reader takes every packet of the run and counts each reply for its own request
      // whenever it comes: a read bounded by a per-request wait would throw away a reply it had
      // already taken when the wait ended before the reader resumed (a slow machine does that
      // often), and count it lost. The waits below only wait for the reader's word.
      std::vector<bool> seen(echoes, false);
      int answered = 0;
      auto arrived = std::make_shared<async::Channel<int>>(static_cast<size_t>(echoes) + 1);
      auto reader_done = std::make_shared<async::Latch>(1);
      ClientPtr cl = *client;
      auto reader = [&, cl]() -> net::Task<void> {
        while (true) {
          auto pkt = co_await cl->ReadIPPacket();
          if (!pkt) break;
          if (pkt->size() < 28) continue;
          const int seq = uint16_t((*pkt)[26]) << 8 | (*pkt)[27];
          if (seq >= echoes || seen[seq] || !IsEchoReply(*pkt, static_cast<uint16_t>(seq), size, fill)) continue;
          seen[seq] = true;
          ++answered;
          (void)arrived->TrySend(seq);
        }
        reader_done->CountDown();
      };
      runtime::Spawn(cl->GetExecutor(), reader(), "echo reader");
      // Waits until pred holds or `wait` has passed.
      auto await_replies = [&](std::function<bool()> pred, std::chrono::milliseconds wait) -> net::Task<void> {
        auto [wctx, wcancel] = context::WithTimeout(ctx, wait);
        while (!pred()) {
          auto r = co_await context::Run(wctx, arrived->Receive());
          if (!r) break;
        }
        wcancel();
      };
      const auto clk = clock::System();
      for (int i = 0; i < echoes; ++i) {
        Bytes req = EchoRequest(me, server, static_cast<uint16_t>(i), size, fill);
        if (auto s = co_await cl->WriteIPPacket(req); !s) {
          out.err = s.error();
          break;
        }
        if (gap.count()) {
          (void)co_await clk->SleepUntil(clk->Now() + gap);
        } else {
          std::function<bool()> got = [&, i] { return bool(seen[i]); };
          co_await await_replies(got, std::chrono::milliseconds(3000));
        }
        if (cl->IsClosed()) {
          out.err = cl->LastRekeyError() ? cl->LastRekeyError() : net::ErrClosed();
          break;
        }
      }
      if (gap.count() && !out.err) {
        // The replies still on their way after the last request.
        std::function<bool()> all = [&] { return answered >= echoes; };
        co_await await_replies(all, std::chrono::milliseconds(2000));
      }
      out.echo = answered > 0;
      out.lost = echoes - answered;
      out.data_v2 = (*client)->SawDataV2();
      out.rekeys = (*client)->Renegotiations();
      out.decompressed = (*client)->Decompressed();
      out.key_ids = (*client)->KeyIDs();
      out.session_pushes = (*client)->SessionPushes();
      out.auth_password = (*client)->AuthPassword();
      (void)(*client)->Close();
      (void)co_await reader_done->Wait();  // the reader holds references into this frame
    };
    auto f = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    f.get();
    return out;
  }

  OpenVPNNet net_;
  std::chrono::milliseconds deaf_after_{0};  // DeafIO on UDP when set
};

TEST_F(OpenVPNPeer, HandshakesAndEchoesUnderEachProtectionCipherAndCredential) {
  const std::string dir = net_.dir.path.string();
  const std::vector<Case> cases = {
      {"udp, certificate, default cipher", "udp", "", nullptr, "AES-128-GCM", ""},
      {"tcp, certificate", "tcp", "", nullptr, "AES-128-GCM", ""},
      {"chacha20-poly1305", "udp", "data-ciphers CHACHA20-POLY1305",
       [](ClientConfig& c, const OpenVPNNet&) { c.data_ciphers = {"chacha20-poly1305"}; },
       "CHACHA20-POLY1305", ""},
      {"aes-128-gcm from the client's list", "udp", "data-ciphers AES-128-GCM:AES-256-GCM",
       [](ClientConfig& c, const OpenVPNNet&) { c.data_ciphers = {"AES-128-GCM"}; }, "AES-128-GCM", ""},
      {"cbc with the default digest on both sides", "udp", "data-ciphers AES-256-CBC",
       [](ClientConfig& c, const OpenVPNNet&) { c.cipher = "AES-256-CBC"; }, "AES-256-CBC", ""},
      {"cbc with auth SHA512", "udp", "data-ciphers AES-128-CBC\nauth SHA512",
       [](ClientConfig& c, const OpenVPNNet&) { c.cipher = "AES-128-CBC"; c.auth = "SHA512"; },
       "AES-128-CBC", ""},
      {"tls-auth key-direction 1", "udp", "tls-auth " + dir + "/ta.key 0",
       [](ClientConfig& c, const OpenVPNNet& n) { c.tls_auth = n.File("ta.key"); c.key_direction = "1"; },
       "AES-128-GCM", ""},
      {"tls-auth without direction, auth SHA256", "udp", "tls-auth " + dir + "/ta.key\nauth SHA256",
       [](ClientConfig& c, const OpenVPNNet& n) { c.tls_auth = n.File("ta.key"); c.auth = "SHA256"; },
       "AES-128-GCM", ""},
      {"tls-auth over tcp, key-direction 0 against 1", "tcp", "tls-auth " + dir + "/ta.key 1",
       [](ClientConfig& c, const OpenVPNNet& n) { c.tls_auth = n.File("ta.key"); c.key_direction = "0"; },
       "AES-128-GCM", ""},
      {"tls-crypt", "udp", "tls-crypt " + dir + "/ta.key",
       [](ClientConfig& c, const OpenVPNNet& n) { c.tls_crypt = n.File("ta.key"); }, "AES-128-GCM", ""},
      {"tls-crypt-v2", "udp", "tls-crypt-v2 " + dir + "/v2s.key",
       [](ClientConfig& c, const OpenVPNNet& n) { c.tls_crypt_v2 = n.File("v2c.key"); }, "AES-128-GCM", ""},
      {"username and password", "udp",
       "verify-client-cert none\nusername-as-common-name\nauth-user-pass-verify " + dir + "/check.sh via-file",
       [](ClientConfig& c, const OpenVPNNet&) {
         c.cert.clear();
         c.key.clear();
         c.username = "alice";
         c.password = "secret";
       },
       "AES-128-GCM", ""},
      {"a wrong password", "udp",
       "verify-client-cert none\nauth-user-pass-verify " + dir + "/check.sh via-file",
       [](ClientConfig& c, const OpenVPNNet&) {
         c.cert.clear();
         c.key.clear();
         c.username = "alice";
         c.password = "wrong";
       },
       "", "openvpn authentication failed: AUTH_FAILED"},
      {"comp-lzo with a zero-filled echo the server compresses", "udp", "allow-compression yes\ncomp-lzo yes\npush \"comp-lzo yes\"",
       [](ClientConfig& c, const OpenVPNNet&) { c.comp_lzo = "yes"; }, "AES-128-GCM", "", 1000, 0},
      {"a server certificate without extended key usage", "udp", "", nullptr, "AES-128-GCM", ""},
      {"a server certificate for client use only", "udp", "", nullptr, "", "certificate verify failed"},
      {"the server's name checked and matching", "udp", "",
       [](ClientConfig& c, const OpenVPNNet&) { c.verify_x509_name = "vpn.test"; }, "AES-128-GCM", ""},
      {"the server's name checked and not matching", "udp", "",
       [](ClientConfig& c, const OpenVPNNet&) { c.verify_x509_name = "other.test"; }, "",
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cert = "server";
    if (c.name.find("without extended key usage") != std::string::npos) cert = "noeku";
    if (c.name.find("client use only") != std::string::npos) cert = "clientonly";
    ASSERT_TRUE(net_.StartServer(c.proto, c.server_extra, 1194, cert)) << net_.ServerLog();
    ClientConfig cfg = Base(c.proto);
    if (c.client) c.client(cfg, net_);
    Outcome o = Run(cfg, 1, std::chrono::milliseconds(0), c.echo_size, c.echo_fill);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(o.err) << "handshake succeeded";
      if (o.err) {
        EXPECT_NE(o.err.Text().find(c.want_error), std::string::npos) << o.err.Text();
      }
      continue;
    }
    ASSERT_FALSE(o.err) << o.err.Text() << "\n" << net_.ServerLog();
    EXPECT_EQ(o.cipher, c.want_cipher);
    ASSERT_FALSE(o.push.prefixes.empty());
    EXPECT_EQ(o.push.prefixes.front().String().rfind("10.8.0.", 0), 0u) << o.push.prefixes.front().String();
    EXPECT_EQ(o.push.prefixes.front().Bits(), 24);
    ASSERT_EQ(o.push.dns.size(), 1u);
    EXPECT_EQ(o.push.dns[0].String(), "10.8.0.1");
    EXPECT_NE(o.push.peer_id, 0xFFFFFFu);
    EXPECT_TRUE(o.data_v2);
    EXPECT_TRUE(o.echo) << net_.ServerLog();
    if (c.echo_fill == 0) {
      EXPECT_GE(o.decompressed, 1) << "the zero-filled reply did not arrive compressed";
    }
  }
}

TEST_F(OpenVPNPeer, PushedRoutesRedirectAndContinuationArrive) {
  std::string extra = "push \"redirect-gateway def1\"\npush \"block-ipv6\"\n";
  for (int i = 0; i < 150; ++i)
    extra += "push \"route 10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) +
             ".0 255.255.255.0\"\n";
  ASSERT_TRUE(net_.StartServer("udp", extra)) << net_.ServerLog();
  Outcome o = Run(Base("udp"));
  ASSERT_FALSE(o.err) << o.err.Text() << "\n" << net_.ServerLog();
  EXPECT_EQ(o.push.routes.size(), 150u);
  EXPECT_TRUE(o.push.redirect);
  EXPECT_TRUE(o.push.block_ipv6);
  EXPECT_GE(net_.ServerLogCount("push-continuation 2"), 1u) << "the reply was not split";
  EXPECT_TRUE(o.echo);
}

TEST_F(OpenVPNPeer, ResetAndHandshakeCompleteOverAPathLosingThirtyPercent) {
  // The server backs its own retransmissions off exponentially; its handshake window is widened
  // so that only a fault of ours can end the attempt.
  ASSERT_TRUE(net_.StartServer("udp", "tls-crypt " + net_.dir / "ta.key\nhand-window 170"))
      << net_.ServerLog();
  for (uint64_t seed : {2, 1}) {
    SCOPED_TRACE(seed);
    ClientConfig cfg = Base("udp");
    cfg.tls_crypt = net_.File("ta.key");
    Outcome o = Run(cfg, 20, std::chrono::milliseconds(200), 56, 0x5a, 0.3, seed);
    ASSERT_FALSE(o.err) << o.err.Text() << "\n" << net_.ServerLog();
    EXPECT_TRUE(o.echo);
  }
}

TEST_F(OpenVPNPeer, TenRenegotiationsUnderAnEchoFlowLoseNothingMuch) {
  ASSERT_TRUE(net_.StartServer("udp", "reneg-sec 4")) << net_.ServerLog();
  // 100 echo requests a second for 44 seconds: ten rekeys of the server's at 4-second spacing.
  Outcome o = Run(Base("udp"), 4400, std::chrono::milliseconds(10));
  ASSERT_FALSE(o.err) << o.err.Text() << "\n" << net_.ServerLog();
  EXPECT_GE(o.rekeys, 10);
  // Key ids run 0, 1, ..., 7 and then wrap to 1: 0 is never used again.
  ASSERT_GE(o.key_ids.size(), 9u);
  for (size_t i = 0; i < o.key_ids.size(); ++i)
    EXPECT_EQ(o.key_ids[i], i == 0 ? 0 : (i - 1) % 7 + 1) << "epoch " << i;
  EXPECT_LE(o.lost, 44) << "more than 1 % of the echoes went unanswered";
}

TEST_F(OpenVPNPeer, RekeysUnderTlsAuthAuthenticateWithTheTokenPushedAfterEachRekey) {
  // The server renews its token at every renegotiation and pushes it after the rekey; a rekey
  // that sent anything but the newest token (or a control packet the replay window refused)
  // would end the session.
  const std::string dir = net_.dir.path.string();
  ASSERT_TRUE(net_.StartServer("udp", "reneg-sec 4\ntls-auth " + dir + "/ta.key 0\nverify-client-cert none\n"
                                      "username-as-common-name\nauth-user-pass-verify " + dir +
                                      "/check.sh via-file\nhand-window 2\nauth-gen-token 0 4"))
      << net_.ServerLog();
  ClientConfig c = Base("udp");
  c.cert.clear();
  c.key.clear();
  c.username = "alice";
  c.password = "secret";
  c.tls_auth = net_.File("ta.key");
  c.key_direction = "1";
  Outcome o = Run(c, 1300, std::chrono::milliseconds(10));
  ASSERT_FALSE(o.err) << o.err.Text() << "\n" << net_.ServerLog();
  EXPECT_GE(o.rekeys, 2);
  EXPECT_GE(o.session_pushes, 1) << "no push reply taken in after a rekey";
  EXPECT_FALSE(o.auth_password.empty());
  EXPECT_NE(o.auth_password, "secret");
  // Not the token of the first push reply: a renewed one, taken in after a rekey.
  EXPECT_FALSE(o.push.auth_token_pass.empty());
  EXPECT_NE(o.auth_password, o.push.auth_token_pass);
  EXPECT_LE(o.lost, 13) << "more than 1 % of the echoes went unanswered";
}

// A server that defers its answer announces AUTH_PENDING with a time-out: the client waits for
// the push reply that long, counted from the end of the key exchange, and no longer.
TEST_F(OpenVPNPeer, AuthPendingStretchesAndBoundsTheWaitForThePushReply) {
  const std::string dir = net_.dir.path.string();
  {
    std::ofstream sh(dir + "/pending.sh");
    sh << "#!/bin/sh\n"
          "printf '%s\\ncrtext\\nCR_TEXT:E,R:enter the code\\n' \"$PENDING_TIMEOUT\" > \"$auth_pending_file\"\n"
          "(sleep \"$APPROVE_AFTER\"; echo 1 > \"$auth_control_file\") >/dev/null 2>&1 &\n"
          "exit 2\n";
  }
  ASSERT_EQ(::chmod((dir + "/pending.sh").c_str(), 0755), 0);
  auto start = [&](int timeout, int approve_after) {
    return net_.StartServer("udp", "verify-client-cert none\nusername-as-common-name\n"
                                   "setenv PENDING_TIMEOUT " + std::to_string(timeout) +
                                   "\nsetenv APPROVE_AFTER " + std::to_string(approve_after) +
                                   "\nauth-user-pass-verify " + dir + "/pending.sh via-file\nhand-window 30");
  };
  ClientConfig c = Base("udp");
  c.cert.clear();
  c.key.clear();
  c.username = "alice";
  c.password = "secret";
  c.peer_info["IV_SSO"] = "crtext";  // the server offers a pending method only to a client naming it
  using std::chrono::seconds;

  // Approved within the announced wait: the tunnel comes up, and the reply carries the wait.
  ASSERT_TRUE(start(20, 2)) << net_.ServerLog();
  Outcome ok = Run(c);
  ASSERT_FALSE(ok.err) << ok.err.Text() << "\n" << net_.ServerLog();
  EXPECT_TRUE(ok.echo);
  EXPECT_EQ(ok.push.auth_pending_timeout, seconds(20));
  EXPECT_EQ(net_.ServerLogCount("'AUTH_PENDING,timeout 20'"), 1u) << net_.ServerLog();

  // Never approved, and deaf to the server's closing AUTH_FAILED: the wait ends at the announced
  // 4 s, well before the 30 s the caller allowed.
  ASSERT_TRUE(start(4, 60)) << net_.ServerLog();
  deaf_after_ = std::chrono::milliseconds(1500);
  const auto t0 = clock::System()->Now();
  Outcome pending = Run(c);
  const auto took = clock::System()->Now() - t0;
  deaf_after_ = {};
  EXPECT_EQ(pending.err.Text(), "read push reply: i/o timeout") << net_.ServerLog();
  EXPECT_GE(took, seconds(4));
  EXPECT_LT(took, seconds(9));
}
}  // namespace
