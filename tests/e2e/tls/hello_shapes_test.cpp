// The fixed browser shapes against the hellos of the browsers they imitate: Debian's chromium and
// firefox-esr are started headless against a loopback listener of the test, which records their
// ClientHello; cipher suites, extensions and their order, groups, key-share groups, versions and
// ALPN must agree. Where a browser is not installed the capture committed beside the tests is
// used. Every shape of the fingerprint table also completes a handshake with openssl s_server, and
// tcpdump shows that the hello on the wire is, byte for byte, the one the shape prepared.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "component/tls/client/client.h"
#include "component/tls/client/fingerprint.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::component::tls::client;

// The structure compared, with every GREASE value written as the placeholder.
struct Structure {
  std::vector<uint16_t> suites, extensions, groups, key_share_groups, versions;
  std::vector<std::string> alpn;
};

uint16_t Norm(uint16_t v) { return IsGrease(v) ? kGreasePlaceholder : v; }

Structure Read(const ClientHello& h) {
  Structure s;
  for (uint16_t c : h.cipher_suites) s.suites.push_back(Norm(c));
  for (const auto& e : h.extensions) {
    s.extensions.push_back(Norm(e.type));
    if (e.type == kExtSupportedGroups)
      for (uint16_t g : ParseGroupsBody(e.data).value_or(std::vector<uint16_t>{})) s.groups.push_back(Norm(g));
    if (e.type == kExtKeyShare)
      for (const auto& k : ParseKeySharesBody(e.data).value_or(std::vector<KeyShareEntry>{}))
        s.key_share_groups.push_back(Norm(k.group));
    if (e.type == kExtSupportedVersions) {
      Reader r(e.data), list;
      uint16_t v;
      if (r.Prefixed(1, &list))
        while (list.U16(&v)) s.versions.push_back(Norm(v));
    }
    if (e.type == kExtAlpn) s.alpn = ParseAlpnBody(e.data).value_or(std::vector<std::string>{});
  }
  return s;
}

// Starts the browser against a listener of ours and returns the handshake message of the first
// hello it sends; empty when the browser is missing or sent nothing within the bound.
Bytes CaptureBrowser(const std::string& browser) {
  if (!HaveProgram(browser)) return {};
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {};
  }
  TempDir profile;
  std::string url = "https://localhost:" + std::to_string(ntohs(a.sin_port)) + "/";
  std::vector<std::string> argv =
      browser == "chromium"
          ? std::vector<std::string>{"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.path.string(), url}
          : std::vector<std::string>{"firefox-esr", "--headless", "--no-remote", "--profile",
                                     profile.path.string(), url};
  Child b(argv);
  Bytes rec;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 90000) == 1) {
    int c = ::accept(fd, nullptr, nullptr);
    while (c >= 0) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 30000) != 1) break;
      uint8_t buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      rec.insert(rec.end(), buf, buf + n);
      if (rec.size() >= 5 && rec.size() >= 5 + (size_t(rec[3]) << 8 | rec[4])) break;
    }
    if (c >= 0) ::close(c);
  }
  ::close(fd);
  if (rec.size() < 5 || rec[0] != 22) return {};
  size_t n = size_t(rec[3]) << 8 | rec[4];
  if (rec.size() < 5 + n) return {};
  return Bytes(rec.begin() + 5, rec.begin() + 5 + n);
}

Bytes Committed(const std::string& browser) {
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/tls/" + browser + "-hello.bin",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HelloShapes, FixedShapesMatchTheBrowsersTheyImitate) {
  struct Case {
    std::string word, browser;
    bool shuffled;  // the browser shuffles its extensions per connection
    // Extensions the installed browser sends that the shape leaves out on purpose.
    std::vector<uint16_t> browser_only;
  } cases[] = {
      // 0xca34: trust-anchor identifiers of the browser's own root store, which a client with
      // another store cannot send truthfully.
      {"chrome", "chromium", true, {0xca34}},
      {"firefox", "firefox-esr", false, {}},
  };
  Fingerprints fp([] { return uint64_t{7}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Bytes captured = CaptureBrowser(c.browser);
    if (captured.empty()) {
      std::cerr << c.browser << " could not be run here; comparing with the committed capture\n";
      captured = Committed(c.browser);
    }
    auto theirs_hello = ParseClientHello(captured);
    ASSERT_TRUE(theirs_hello) << "no usable capture of " << c.browser;
    auto id = fp.GetFingerprint(c.word);
    ASSERT_TRUE(id);
    auto shape = ShapeOf(*id);
    ASSERT_TRUE(shape);
    HelloParams params;
    params.server_name = "localhost";
    auto ours_state = shape->Prepare(params);
    ASSERT_TRUE(ours_state);
    auto ours_hello = ParseClientHello(ours_state->raw);
    ASSERT_TRUE(ours_hello);
    Structure theirs = Read(*theirs_hello), ours = Read(*ours_hello);
    std::erase_if(theirs.extensions, [&](uint16_t t) {
      return std::find(c.browser_only.begin(), c.browser_only.end(), t) != c.browser_only.end();
    });
    EXPECT_EQ(ours.suites, theirs.suites);
    EXPECT_EQ(ours.groups, theirs.groups);
    EXPECT_EQ(ours.key_share_groups, theirs.key_share_groups);
    EXPECT_EQ(ours.versions, theirs.versions);
    EXPECT_EQ(ours.alpn, theirs.alpn);
    if (c.shuffled) {
      // GREASE stays first and last; the rest is the same set in some order.
      ASSERT_FALSE(ours.extensions.empty());
      EXPECT_EQ(ours.extensions.front(), theirs.extensions.front());
      EXPECT_EQ(ours.extensions.back(), theirs.extensions.back());
      std::sort(ours.extensions.begin(), ours.extensions.end());
      std::sort(theirs.extensions.begin(), theirs.extensions.end());
    }
    EXPECT_EQ(ours.extensions, theirs.extensions);
    EXPECT_EQ(ours_hello->session_id.size(), theirs_hello->session_id.size());
  }
}

TEST(HelloShapes, EveryShapeCompletesAHandshake) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  int port = 0;
  // One server for all shapes: it serves connections until the test ends.
  Child srv = StartPeer(
      [&](int p) {
        return Child({"openssl", "s_server", "-accept", std::to_string(p), "-cert",
                      dir / "leaf.pem", "-key", dir / "leaf.key", "-alpn", "h2,http/1.1",
                      "-rev"},
                     dir / "openssl.log");
      },
      &port);
  ASSERT_GT(srv.pid(), 0);
  Fingerprints fp([] { return uint64_t{42}; });
  for (const auto& [word, id] : fp.Table()) {
    if (word == "random") continue;
    SCOPED_TRACE(word);
    auto shape = ShapeOf(id);
    ASSERT_TRUE(shape);
    auto tls = std::make_shared<component::ca::ClientConfig>();
    tls->clock = orvane::clock::System();
    tls->server_name = "localhost";
    tls->insecure_skip_verify = true;
    auto cfg = std::make_shared<Config>();
    cfg->tls = tls;
    cfg->shape = shape;
    Status status = Ok();
    State state;
    std::string reply;
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto c = co_await net::DialTCP(
              context::Background(),
              netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                  static_cast<uint16_t>(port)));
          if (!c) {
            status = Fail(c.error());
            co_return;
          }
          auto t = Conn::New(*c, cfg);
          std::string line = "shape\n";
          auto w = co_await t->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
          if (!w) {
            status = Fail(w.error());
            co_return;
          }
          state = t->ConnectionState();
          std::vector<uint8_t> buf(256);
          while (reply.size() < 6) {
            auto n = co_await t->Read(buf);
            if (!n) {
              status = Fail(n.error());
              co_return;
            }
            reply.append(reinterpret_cast<char*>(buf.data()), *n);
          }
          (void)co_await t->CloseWrite();
          (void)t->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(15));
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(reply, "epahs\n");
    EXPECT_EQ(state.version, kTls13);
  }
}

// The client's TCP payloads in a pcap file of loopback traffic, one string per source port in the
// order the connections first appear.
std::vector<Bytes> ClientPayloads(const std::string& path, int server_port) {
  std::ifstream in(path, std::ios::binary);
  Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  std::map<int, size_t> by_port;
  if (f.size() < 24) return out;
  uint32_t linktype = f[20] | f[21] << 8 | f[22] << 16 | uint32_t(f[23]) << 24;
  // Ethernet, Linux cooked v1 and v2
  size_t link_len = linktype == 1 ? 14 : linktype == 113 ? 16 : linktype == 276 ? 20 : 0;
  std::set<std::pair<int, uint32_t>> seen;  // a packet captured twice counts once
  for (size_t at = 24; at + 16 <= f.size();) {
    uint32_t incl = f[at + 8] | f[at + 9] << 8 | f[at + 10] << 16 | uint32_t(f[at + 11]) << 24;
    size_t pkt = at + 16;
    at = pkt + incl;
    if (at > f.size() || incl < link_len + 40) break;
    const uint8_t* ip = f.data() + pkt + link_len;
    if ((ip[0] >> 4) != 4) continue;
    size_t ihl = (ip[0] & 15) * 4, total = ip[2] << 8 | ip[3];
    const uint8_t* tcp = ip + ihl;
    int src = tcp[0] << 8 | tcp[1], dst = tcp[2] << 8 | tcp[3];
    size_t doff = (tcp[12] >> 4) * 4;
    if (dst != server_port || total < ihl + doff) continue;
    size_t n = total - ihl - doff;
    uint32_t seq = uint32_t(tcp[4]) << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7];
    if (n == 0 || !seen.insert({src, seq}).second) continue;
    if (!by_port.count(src)) {
      by_port[src] = out.size();
      out.emplace_back();
    }
    out[by_port[src]].insert(out[by_port[src]].end(), tcp + doff, tcp + doff + n);
  }
  return out;
}

// What tcpdump sees the client send is, byte for byte, the hello the shape prepared.
TEST(HelloShapes, TheHelloOnTheWireIsTheOneBuilt) {
  if (!HaveProgram("openssl") || !HaveProgram("tcpdump")) GTEST_SKIP() << "openssl or tcpdump missing";
  if (geteuid() != 0) GTEST_SKIP() << "capturing needs root";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  int port = 0;
  Child srv = StartPeer(
      [&](int p) {
        return Child({"openssl", "s_server", "-accept", std::to_string(p), "-cert",
                      dir / "leaf.pem", "-key", dir / "leaf.key", "-rev"},
                     dir / "openssl.log");
      },
      &port);
  ASSERT_GT(srv.pid(), 0);
  Child dump({"tcpdump", "-Z", "root", "--immediate-mode", "-B", "32768", "-i", "lo", "-U", "-n", "-w", dir / "hello.pcap", "tcp dst port " + std::to_string(port)},
             dir / "tcpdump.log");
  // tcpdump says when it listens; this polls its log (another process's output).
  bool listening = false;
  for (int i = 0; i < 500 && !listening && dump.Running(); ++i) {
    std::ifstream log(dir / "tcpdump.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    listening = text.find("listening on") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!listening) GTEST_SKIP() << "tcpdump could not capture here";
  Fingerprints fp([] { return uint64_t{8}; });
  std::vector<Bytes> built;
  for (std::string word : {"randomized", "chrome", "firefox", "safari"}) {
    auto tls = std::make_shared<component::ca::ClientConfig>();
    tls->clock = orvane::clock::System();
    tls->server_name = "localhost";
    tls->insecure_skip_verify = true;
    auto cfg = std::make_shared<Config>();
    cfg->tls = tls;
    cfg->shape = ShapeOf(*fp.GetFingerprint(word));
    Status status = Ok();
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto c = co_await net::DialTCP(
              context::Background(),
              netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")), static_cast<uint16_t>(port)));
          if (!c) {
            status = Fail(c.error());
            co_return;
          }
          auto t = Conn::New(*c, cfg);
          auto st = t->BuildHandshakeState();
          if (!st) {
            status = Fail(st.error());
            co_return;
          }
          built.push_back((*st)->raw);
          status = co_await t->Handshake();
          (void)co_await t->CloseWrite();
          (void)t->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(15));
    ASSERT_TRUE(status) << word << ": " << status.error().Text();
  }
  // tcpdump writes each packet as it takes it; this polls its file until every hello is there.
  // A machine busy with other suites can keep tcpdump from running for seconds: wait up to 60 s.
  auto complete = [&](const std::vector<Bytes>& sent) {
    if (sent.size() != built.size()) return false;
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i].size() < 5 + built[i].size()) return false;
    return true;
  };
  std::vector<Bytes> sent;
  for (int i = 0; i < 3000; ++i) {
    sent = ClientPayloads(dir / "hello.pcap", port);
    if (complete(sent)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dump.Stop();
  if (!complete(sent)) {
    // A capture the kernel could not hand over whole says nothing about what was sent.
    std::ifstream log(dir / "tcpdump.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const size_t at = text.find(" packets dropped by kernel");
    size_t start = at == std::string::npos ? at : text.find_last_not_of("0123456789", at - 1);
    if (at != std::string::npos && start != at - 1 && text.substr(start + 1, at - start - 1) != "0") {
      GTEST_SKIP() << "tcpdump dropped packets: " << text;
    }
  }
  ASSERT_EQ(sent.size(), built.size()) << std::ifstream(dir / "tcpdump.log").rdbuf();
  for (size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(sent[i].size(), 5 + built[i].size());
    EXPECT_EQ(sent[i][0], 22);
    EXPECT_EQ(size_t(sent[i][3]) << 8 | sent[i][4], built[i].size());
    EXPECT_EQ(Bytes(sent[i].begin() + 5, sent[i].begin() + 5 + built[i].size()), built[i]);
  }
}

}  // namespace
}  // namespace velora::e2e
