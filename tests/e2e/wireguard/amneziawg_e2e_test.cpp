// The real VeloraCore with a wireguard outbound that carries amnezia-wg-option, against an
// AmneziaWG peer built from our own device with the same parameters (awg_peer.h), all on the
// loopback: curl and an upload through the mixed port, the outbound, our IP stack and device, a
// recording UDP relay, the peer, and a web server and a hashing server on 127.0.0.1. No AmneziaWG
// program exists to test against, so the wire is checked from the relay's record: the signature
// and junk datagrams before each initiation, the padding and the type words of every message in
// both directions. A peer with another h1 never answers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/bytes/endian.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/wireguard/awg_peer.h"
#include "transport/wireguard/amnezia.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using velora::e2e::AwgPeer;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::Listen;
using velora::e2e::RecordingRelay;
using velora::e2e::TempDir;
using velora::e2e::WaitUntil;
using velora::e2e::WriteFile;
namespace wg = orvane::transport::wireguard;

std::string Shell(const std::string& cmd) { return e2e::ShellTrimmed(cmd); }

uint32_t Word(const std::vector<uint8_t>& d, size_t at) {
  return d.size() >= at + 4 ? orvane::bytes::LoadLE32(d.data() + at) : 0;
}

struct Profile {
  std::string name;
  wg::Engine engine;
  std::string yaml;   // the amnezia-wg-option map
  std::string lines;  // the same for our peer's device
  size_t s1, s2, s4;
  bool protected_headers;
};

class AmneziaWG : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = files_.path.string();
    ASSERT_EQ(e2e::Sh("head -c 6000000 /dev/urandom > " + d + "/big.bin"), 0);
    big_hash_ = Shell("sha256sum " + d + "/big.bin | cut -d' ' -f1");
    web_ = e2e::StartWebServer(files_.path, &web_port_);
    ASSERT_GT(web_port_, 0);
    tools_ = std::string(getenv("VELORA_SOURCE_DIR")) + "/tests/e2e/wireguard/wg_tools.py";
    hash_ = e2e::StartPeer([&](int p) { return Child({"python3", tools_, "hash-server", std::to_string(p)}); },
                           &hash_port_);
    ASSERT_GT(hash_port_, 0);
    client_priv_ = wg::NewPrivateKey();
  }

  // The core with one wireguard proxy to the relay in front of the peer.
  void Bring(CoreDriver& d, int relay_port, const std::string& peer_pub, const std::string& awg_yaml) {
    mixed_ = FreePort(Listen::kTcpAndUdp);
    WriteFile(home_ / "config.yaml",
              "mixed-port: " + std::to_string(mixed_) + "\nlog-level: debug\nmode: rule\nproxies:\n" +
                  "  - {name: wg, type: wireguard, server: 127.0.0.1, port: " + std::to_string(relay_port) +
                  ", ip: 10.77.0.2, private-key: \"" + e2e::awg::Base64(client_priv_) + "\", public-key: \"" +
                  peer_pub + "\", udp: true, mtu: 1420, amnezia-wg-option: " + awg_yaml + "}\n" +
                  "rules:\n  - MATCH,wg\n");
    ASSERT_TRUE(d.Invoke("initBrannoc", json::object{{"home-dir", home_.path.string()}}).contains("result"));
    auto setup = d.Invoke("setupConfig", json::object{});
    ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
    ASSERT_EQ(d.Invoke("startListener").at("result"), json::value(true));
  }
  std::string Download(const std::string& path, int max_time = 120) {
    return Shell("sh -c 'curl -s --max-time " + std::to_string(max_time) + " --socks5 127.0.0.1:" +
                 std::to_string(mixed_) + " http://127.0.0.1:" + std::to_string(web_port_) + path +
                 " | sha256sum | cut -d\" \" -f1'");
  }

  TempDir files_, home_;
  Child web_, hash_;
  int web_port_ = 0, hash_port_ = 0, mixed_ = 0;
  std::string big_hash_, tools_;
  wg::Key client_priv_{};
};

// Both generations, each with its own keys: 6 MB down and up byte for byte, and the shapes on the
// wire. The first generation's type words are read straight off the datagrams; with header
// protection they are not visible, so a receiver configured like the peer sorts the record.
TEST_F(AmneziaWG, MixedPortThroughOurOwnPeerWithTheShapesOnTheWire) {
  const std::string hp(64, 'c');
  const std::string hp64 = e2e::awg::Base64([&] {
    wg::Key k;
    k.fill(0xcc);
    return k;
  }());
  const Profile profiles[] = {
      {"first generation", wg::Engine::kAmneziaFirst,
       "{jc: 4, jmin: 40, jmax: 90, s1: 21, s2: 33, s3: 9, s4: 11, h1: \"1000000-1000999\", h2: \"2000000\", "
       "h3: \"3000000\", h4: \"4000000-4009999\", i1: \"<b 0xfeedface><t>\", i2: \"<rc 12>\"}",
       "jc=4\njmin=40\njmax=90\ns1=21\ns2=33\ns3=9\ns4=11\nh1=1000000-1000999\nh2=2000000\nh3=3000000\n"
       "h4=4000000-4009999\ni1=<b 0xfeedface><t>\ni2=<rc 12>\n",
       21, 33, 11, false},
      {"current generation", wg::Engine::kAmneziaCurrent,
       "{version: 3, jc: 2, jmin: 64, jmax: 64, s1: 16, s2: 17, s3: 18, s4: 19, h1: \"500-599\", h2: \"600\", "
       "h3: \"700\", h4: \"800-899\", i1: \"<b 0x0102><r 30>\", header-protection-key: \"" + hp64 +
       "\", random-trailers: true, content-padding-addition: \"8-24\", disable-cookies: true}",
       "jc=2\njmin=64\njmax=64\ns1=16\ns2=17\ns3=18\ns4=19\nh1=500-599\nh2=600\nh3=700\nh4=800-899\n"
       "i1=<b 0x0102><r 30>\nheader_protection_key=" + hp + "\nrandom_trailers=1\ncontent_padding_addition=8-24\n"
       "disable_cookies=1\n",
       16, 17, 19, true},
  };
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.name);
    AwgPeer peer(p.engine, p.lines, wg::PublicKey(client_priv_), "10.77.0.2/32");
    ASSERT_TRUE(peer.ok()) << peer.error();
    RecordingRelay relay(peer.port());
    CoreDriver d;
    Bring(d, relay.port(), peer.PublicKeyBase64(), p.yaml);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Download("/big.bin"), big_hash_);
    EXPECT_EQ(Shell("python3 " + tools_ + " upload " + std::to_string(mixed_) + " 127.0.0.1 " +
                    std::to_string(hash_port_) + " " + files_.path.string() + "/big.bin"),
              big_hash_);
    d.Invoke("shutdown");

    const auto seen = relay.Datagrams();
    ASSERT_GT(seen.size(), 1000u) << "the data went through the relay";
    wg::Obfuscation rx;  // a receiver with the peer's parameters, to read protected headers
    {
      std::string_view text = p.lines;
      while (!text.empty()) {
        size_t nl = text.find('\n'), eq = text.find('=');
        ASSERT_TRUE(rx.Set(p.engine, text.substr(0, eq), text.substr(eq + 1, nl - eq - 1)).value_or(orvane::Ok()));
        text.remove_prefix(nl + 1);
      }
    }
    // Sort the record: each datagram's kind as the receiver sees it (0 for none).
    auto kind = [&](const std::vector<uint8_t>& d) -> int {
      std::vector<uint8_t> copy = d;
      auto u = rx.Unwrap(copy);
      return u ? int(u->type) : 0;
    };
    const auto& first = seen[0].second;
    ASSERT_EQ(seen[0].first, 0);
    size_t inits = 0, responses = 0, data_out = 0, data_in = 0;
    for (size_t k = 0; k < seen.size(); ++k) {
      const auto& [dir, d] = seen[k];
      for (uint32_t plain : {1u, 2u, 3u, 4u}) ASSERT_NE(Word(d, 0), plain) << "a plain WireGuard header, #" << k;
      const int t = kind(d);
      if (dir == 0 && t == wg::kInitiation) {
        ++inits;
        // The datagrams before it: the signatures in order, then the junk.
        if (p.engine == wg::Engine::kAmneziaFirst) {
          ASSERT_GE(k, 6u);
          EXPECT_EQ(Word(seen[k - 6].second, 0), 0xcefaedfeu) << "i1 starts with feedface";
          EXPECT_EQ(seen[k - 6].second.size(), 8u);
          EXPECT_EQ(seen[k - 5].second.size(), 12u) << "i2: twelve letters";
          for (int j = 4; j >= 1; --j) {
            EXPECT_GE(seen[k - j].second.size(), 40u);
            EXPECT_LE(seen[k - j].second.size(), 90u);
            EXPECT_EQ(kind(seen[k - j].second), 0) << "junk is no message";
          }
          EXPECT_EQ(d.size(), p.s1 + wg::kInitiationSize);
          EXPECT_GE(Word(d, p.s1), 1000000u);
          EXPECT_LE(Word(d, p.s1), 1000999u);
        } else {
          ASSERT_GE(k, 3u);
          EXPECT_EQ(seen[k - 3].second.size(), 32u);
          EXPECT_EQ(seen[k - 3].second[0], 1);
          EXPECT_EQ(seen[k - 3].second[1], 2);
          EXPECT_EQ(seen[k - 2].second.size(), 64u);
          EXPECT_EQ(seen[k - 1].second.size(), 64u);
          EXPECT_GE(d.size(), p.s1 + wg::kInitiationSize);
          EXPECT_LE(d.size(), p.s1 + wg::kInitiationSize + wg::kMaxTrailer);
          EXPECT_FALSE(Word(d, p.s1) >= 500 && Word(d, p.s1) <= 599) << "the type word is protected";
        }
      } else if (dir == 1 && t == wg::kResponse) {
        ++responses;
        if (!p.protected_headers) {
          EXPECT_EQ(d.size(), p.s2 + wg::kResponseSize);
          EXPECT_EQ(Word(d, p.s2), 2000000u);
        }
      } else if (t == wg::kTransport) {
        (dir == 0 ? data_out : data_in)++;
        if (!p.protected_headers) {
          EXPECT_GE(Word(d, p.s4), 4000000u);
          EXPECT_LE(Word(d, p.s4), 4009999u);
        }
      }
    }
    if (p.engine == wg::Engine::kAmneziaFirst) {
      EXPECT_EQ(Word(first, 0), 0xcefaedfeu) << "the very first datagram is the first signature";
    } else {
      EXPECT_EQ(first.size(), 32u) << "the very first datagram is the first signature";
      EXPECT_EQ(Word(first, 0) & 0xffff, 0x0201u);
    }
    EXPECT_GE(inits, 1u);
    EXPECT_EQ(responses, inits) << "every initiation was answered";
    EXPECT_GT(data_out, 500u);
    EXPECT_GT(data_in, 500u);
  }
}

// The peer's h1 is another range than the outbound's: it takes the initiations for nothing and
// never answers, so nothing gets through.
TEST_F(AmneziaWG, DifferentH1FailsToConnect) {
  AwgPeer peer(wg::Engine::kAmneziaFirst, "s1=20\nh1=1000-1999\n", wg::PublicKey(client_priv_), "10.77.0.2/32");
  ASSERT_TRUE(peer.ok()) << peer.error();
  RecordingRelay relay(peer.port());
  CoreDriver d;
  Bring(d, relay.port(), peer.PublicKeyBase64(), "{s1: 20, h1: \"2000-2999\"}");
  if (HasFatalFailure()) return;
  const std::string empty_hash = Shell("printf '' | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(Download("/big.bin", 8), empty_hash) << "nothing arrives";
  size_t inits = 0, answers = 0;
  auto count = [&] {
    inits = answers = 0;
    for (const auto& [dir, dg] : relay.Datagrams()) {
      inits += dir == 0 && dg.size() == 20 + wg::kInitiationSize && Word(dg, 20) >= 2000 && Word(dg, 20) <= 2999;
      answers += dir == 1;
    }
  };
  // The device retries 5 s after its first initiation, which the peer had as long to answer.
  EXPECT_TRUE(WaitUntil([&] {
    count();
    return inits >= 2;
  }, 30s, 50ms)) << "the outbound kept trying";
  d.Invoke("shutdown");
  count();
  EXPECT_GE(inits, 2u) << "the outbound kept trying";
  EXPECT_EQ(answers, 0u);
}

}  // namespace
}  // namespace velora::testing
