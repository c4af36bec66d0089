// The XTLS Vision flow between our client (the vless outbound with flow xtls-rprx-vision over our
// TLS client) and the server side of transport/vless (over our TLS server), carrying the traffic
// of `openssl s_client` to `openssl s_server -WWW` (a file of 256 KiB) through an entry port:
//
//   s_client -> entry -> vless outbound ==outer TLS==> vision server -> s_server
//
// Inner TLS 1.3 with AES-128-GCM switches both directions to the raw connection (command 2),
// under the standard TLS client, under the engine's browser-like one and over VLESS Encryption;
// inner TLS 1.3 with AES-128-CCM-8, inner TLS 1.2 and traffic that is not TLS end their framing
// with command 1 and go on through the outer TLS. A capture of the loopback traffic (tcpdump)
// shows the inner records byte for byte in the outer stream after a switch, and never without
// one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/executor_work_guard.hpp>

#include "common/net/wrap/relay.h"
#include "component/tls/tls.h"
#include "tests/e2e/outbound/interop_testing.h"
#include "transport/vless/vless.h"
#include "tests/e2e/vless/vision_server_testing.h"
#include "tests/e2e/vless/vless_server_testing.h"

namespace orvane::e2e {
namespace {

using namespace interop;
namespace vl = transport::vless;
namespace vision = transport::vless::vision;
using velora::e2e::Child;
using velora::e2e::TempDir;
using namespace vision_testing;

// The port of an address of a connection; 0 when it has none.
int PortOf(const net::NetAddrPtr& a) {
  return a && a->GetAddrPort() ? a->GetAddrPort()->port() : 0;
}

// The ports of the entry's connections: where each came from, and the local port of the outer
// connection the outbound made for it.
struct EntryPorts {
  std::mutex mu;
  std::vector<std::pair<int, int>> from_and_outer;
};

Task<void> ServeEntry(net::ConnPtr c, constant::ProxyPtr p, uint16_t inner,
                      std::shared_ptr<Sessions> s, std::shared_ptr<EntryPorts> ports) {
  auto out = co_await p->DialContext(context::Background(), Target(inner, false));
  if (!out) {
    s->Error("client dial: " + out.error().Text());
    (void)c->Close();
    co_return;
  }
  {
    std::lock_guard<std::mutex> l(ports->mu);
    ports->from_and_outer.emplace_back(PortOf(c->RemoteAddr()), PortOf((*out)->LocalAddr()));
  }
  if (auto v = net::FindCapability<vision::Conn>(*out)) {
    std::lock_guard<std::mutex> l(s->mu);
    s->client.push_back(v);
  }
  co_await net::wrap::Relay(c, *out, orvane::clock::System());
}

// The test's own servers on one io_context thread: the vision server and the entry whose
// connections the outbound carries to the inner port.
struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<net::TCPListener> vision_l, entry_l;
  uint16_t vision_port = 0, entry_port = 0;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  std::shared_ptr<EntryPorts> entry_ports = std::make_shared<EntryPorts>();

  vless_testing::enc::ServerInstancePtr decryption;

  // encryption: an xor mode to carry Vision over VLESS Encryption instead of TLS.
  bool Start(const TempDir& dir, uint16_t inner, const std::string& outer = "",
             const std::string& encryption = "") {
    std::string carrier = R"(,"tls":true,"servername":"localhost")";
    if (encryption.empty()) {
      vision_l = StartVisionServer(io.get_executor(), dir, sessions);
    } else {
      const auto set = vless_testing::NewEncryptionSettings(encryption, false);
      auto d = vless_testing::enc::NewServer(set.server, clock::System(), io.get_executor());
      if (!d || !*d) return false;
      decryption = *d;
      vision_l = vless_testing::ListenLoopback(
          io.get_executor(), [d = decryption, s = sessions](net::ConnPtr c) {
            return vless_testing::ServeEncrypted(c, d, s);
          });
      carrier = R"(,"encryption":")" + set.client + R"(")";
    }
    auto e = net::TCPListener::Listen(io.get_executor(), Loopback(0), orvane::clock::System());
    if (!vision_l || !e) return false;
    entry_l = std::move(*e);
    vision_port = vision_l->AddrPort().port();
    entry_port = entry_l->AddrPort().port();
    auto proxy = Parse(R"({"name":"v","type":"vless","server":"127.0.0.1","port":)" +
                           std::to_string(vision_port) + R"(,"uuid":")" + kUser +
                           R"(","flow":"xtls-rprx-vision")" + carrier + outer + "}",
                       dir / "ca.pem");
    if (!proxy) return false;
    auto s = sessions;
    runtime::Spawn(io.get_executor(),
                   AcceptLoop(entry_l, [p = *proxy, inner, s, ports = entry_ports](net::ConnPtr c) {
                     return ServeEntry(c, p, inner, s, ports);
                   }),
                   "entry");
    thread = std::thread([this] { io.run(); });
    return true;
  }
  ~Rig() {
    asio::post(io, [this] {
      if (decryption) (void)decryption->Close();
      if (vision_l) (void)vision_l->Close();
      if (entry_l) (void)entry_l->Close();
    });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  std::pair<std::shared_ptr<vision::Conn>, std::shared_ptr<vision::Conn>> Last() {
    std::lock_guard<std::mutex> l(sessions->mu);
    if (sessions->client.empty() || sessions->server.empty()) return {};
    return {sessions->client.back(), sessions->server.back()};
  }
  // The other ends of the last connection's three TCP connections: the port the entry's
  // connection came from, the outer connection's local port and the local port of the server's
  // dial to the inner port (0 for one not known).
  struct Ends {
    int entered = 0, outer = 0, dialed = 0;
  };
  Ends LastEnds() {
    Ends e;
    {
      std::lock_guard<std::mutex> l(entry_ports->mu);
      if (!entry_ports->from_and_outer.empty()) {
        std::tie(e.entered, e.outer) = entry_ports->from_and_outer.back();
      }
    }
    std::lock_guard<std::mutex> l(sessions->mu);
    if (!sessions->dialed.empty()) e.dialed = sessions->dialed.back();
    return e;
  }
};

// ---- the capture

struct Flow {
  Bytes payload;
  // The FIN is captured and every byte before it is: the capture holds the whole flow. The kernel
  // may hand a capture a flow's last data segment after its FIN (sent from another CPU), so a FIN
  // alone does not say so.
  bool fin = false;
};

// The TCP flows of a pcap file of loopback traffic, by (source port, destination port), each
// flow's bytes put in the order of their sequence numbers; only flows whose SYN is in the file.
std::map<std::pair<int, int>, Flow> Flows(const std::string& path) {
  const std::string f = ReadText(path);
  struct Segments {
    uint32_t isn = 0;  // the SYN's sequence number
    std::optional<uint32_t> fin_seq;
    std::map<uint32_t, std::string> data;  // by offset from the SYN
  };
  std::map<std::pair<int, int>, Segments> flows;
  std::map<std::pair<int, int>, Flow> out;
  if (f.size() < 24) return out;
  auto u8 = [&](size_t i) { return uint8_t(f[i]); };
  const uint32_t link = u8(20) | u8(21) << 8 | u8(22) << 16 | uint32_t(u8(23)) << 24;
  const size_t link_len = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : 0;
  for (size_t at = 24; at + 16 <= f.size();) {
    const uint32_t incl = u8(at + 8) | u8(at + 9) << 8 | u8(at + 10) << 16 | uint32_t(u8(at + 11)) << 24;
    const size_t pkt = at + 16;
    at = pkt + incl;
    if (at > f.size()) break;  // a packet still being written
    if (incl < link_len + 40) continue;  // the probes, or nothing of TCP
    const size_t ip = pkt + link_len;
    if ((u8(ip) >> 4) != 4 || u8(ip + 9) != 6) continue;  // IPv4 TCP only
    const size_t ihl = (u8(ip) & 15) * 4, total = size_t(u8(ip + 2)) << 8 | u8(ip + 3);
    const size_t tcp = ip + ihl;
    const int src = u8(tcp) << 8 | u8(tcp + 1), dst = u8(tcp + 2) << 8 | u8(tcp + 3);
    const size_t doff = (u8(tcp + 12) >> 4) * 4;
    if (total < ihl + doff) continue;
    const uint8_t flags = u8(tcp + 13);
    const uint32_t seq = uint32_t(u8(tcp + 4)) << 24 | u8(tcp + 5) << 16 | u8(tcp + 6) << 8 | u8(tcp + 7);
    if (flags & 2) flows[{src, dst}].isn = seq;
    auto it = flows.find({src, dst});
    if (it == flows.end()) continue;  // a flow that began before the capture
    Segments& fl = it->second;
    const size_t n = total - ihl - doff;
    const uint32_t off = seq - fl.isn - ((flags & 2) ? 0 : 1);
    if (flags & 1) fl.fin_seq = off + uint32_t(n);
    if (n > 0) fl.data.emplace(off, f.substr(tcp + doff, n));  // a retransmission keeps the first
  }
  for (const auto& [k, fl] : flows) {
    Flow& o = out[k];
    uint32_t next = 0;
    for (const auto& [off, bytes] : fl.data) {
      if (off > next) break;  // a gap: a segment not captured (yet)
      if (off + bytes.size() <= next) continue;
      o.payload.insert(o.payload.end(), bytes.begin() + long(next - off), bytes.end());
      next = off + uint32_t(bytes.size());
    }
    o.fin = fl.fin_seq && next == *fl.fin_seq;
  }
  return out;
}

// The flow from one port to another. Both ends name it: a port number alone is not the test's
// own, a test on another loopback address can hold the same number at the same time.
const Flow* Find(const std::map<std::pair<int, int>, Flow>& flows, int from, int to) {
  auto it = flows.find({from, to});
  return it == flows.end() ? nullptr : &it->second;
}

// The application-data records of a stream of TLS records.
std::vector<Bytes> AppDataRecords(const Bytes& s) {
  std::vector<Bytes> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    const size_t len = size_t(s[at + 3]) << 8 | s[at + 4];
    if (at + 5 + len > s.size()) break;
    if (s[at] == 0x17) out.emplace_back(s.begin() + long(at), s.begin() + long(at + 5 + len));
    at += 5 + len;
  }
  return out;
}

// How many of the records occur byte for byte in the stream.
size_t Occurring(const std::vector<Bytes>& records, const Bytes& stream) {
  size_t n = 0;
  for (const auto& r : records) {
    if (std::search(stream.begin(), stream.end(), r.begin(), r.end()) != stream.end()) ++n;
  }
  return n;
}

struct Capture {
  Child dump;
  std::string file;
  bool Start(const TempDir& dir, const std::vector<int>& ports) {
    // A file of its own: an older capture must not pass for this one's first packets.
    static int serial = 0;
    file = dir / ("vision-" + std::to_string(++serial) + ".pcap");
    // A UDP probe port besides: the capture is live once a probe datagram is in the file.
    const int probe = velora::e2e::FreePort(velora::e2e::Listen::kTcpAndUdp);
    // Only the traffic between two ends on 127.0.0.1: the ports are the test's there alone.
    std::string tcp;
    for (int p : ports) tcp += (tcp.empty() ? "tcp port " : " or tcp port ") + std::to_string(p);
    const std::string filter = "udp port " + std::to_string(probe) +
                               " or (src host 127.0.0.1 and dst host 127.0.0.1 and (" + tcp + "))";
    dump = Child({"tcpdump", "-Z", "root", "--immediate-mode", "-i", "lo", "-U", "-n", "-B", "65536",
                  "-w", file, filter},
                 dir / "tcpdump.log");
    // tcpdump's own "listening on" comes before its filter sees packets; this sends probes
    // until one shows in the file (another process's output, so it is polled).
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(probe));
    bool live = false;
    for (int i = 0; i < 500 && !live && dump.Running(); ++i) {
      (void)::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      live = ReadText(file).size() > 24;  // the file header, then packets
    }
    ::close(fd);
    return live;
  }
  // Waits until every flow (source port, destination port) given has ended (its FIN and every
  // byte before it captured).
  std::map<std::pair<int, int>, Flow> Ended(const std::vector<std::pair<int, int>>& ends) {
    std::map<std::pair<int, int>, Flow> flows;
    for (int i = 0; i < 750; ++i) {
      flows = Flows(file);
      bool all = true;
      for (auto [from, to] : ends) {
        const Flow* f = Find(flows, from, to);
        all = all && f && f->fin;
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dump.Stop();
    return flows;
  }
};

struct InnerCase {
  std::string name;
  std::vector<std::string> server_args, client_args;
  std::string cipher;  // as s_client -brief names it
  bool direct;
  std::string outer = "";  // more keys of the outbound
  std::string encryption = "";  // an xor mode: VLESS Encryption as the carrier instead of TLS
};

TEST(VisionFlow, InnerOpensslTrafficSwitchesOrEndsFraming) {
  using velora::e2e::HaveProgram;
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  ASSERT_TRUE(velora::e2e::MakeCerts(dir));
  const bool capture = geteuid() == 0 && HaveProgram("tcpdump");
  const Bytes big = Pattern(256 << 10, 5);
  const std::string file(big.begin(), big.end());
  velora::e2e::WriteFile(dir / "big.bin", file);
  for (const InnerCase& c : std::vector<InnerCase>{
           {"TLS 1.3 AES-128-GCM",
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            "TLS_AES_128_GCM_SHA256",
            true},
           {"TLS 1.3 AES-128-GCM, outer browser-like hello",
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            "TLS_AES_128_GCM_SHA256",
            true,
            R"(,"client-fingerprint":"chrome")"},
           // Over VLESS Encryption: the raw connection beneath the encryption carries the inner
           // records after the switch (its records are not masked in these two modes).
           {"TLS 1.3 AES-128-GCM over VLESS Encryption",
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            "TLS_AES_128_GCM_SHA256",
            true,
            "",
            "native"},
           {"TLS 1.3 AES-128-GCM over VLESS Encryption, xorpub",
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
            "TLS_AES_128_GCM_SHA256",
            true,
            "",
            "xorpub"},
           {"TLS 1.3 AES-128-CCM-8",
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
            {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
            "TLS_AES_128_CCM_8_SHA256",
            false},
           {"TLS 1.2",
            {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
            {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
            "ECDHE-RSA-AES128-GCM-SHA256",
            false},
       }) {
    SCOPED_TRACE(c.name);
    int inner = 0;
    Child srv = velora::e2e::StartPeer(
        [&](int p) {
          // -WWW serves files below its working directory.
          std::string sh = "cd " + dir.path.string() + " && exec openssl s_server -accept " +
                           std::to_string(p) + " -cert leaf.pem -key leaf.key -WWW" +
                           " -http_server_binmode";
          for (const auto& a : c.server_args) sh += " " + a;
          return Child({"sh", "-c", sh}, dir / "s_server.log");
        },
        &inner);
    ASSERT_GT(inner, 0);
    Rig rig;
    ASSERT_TRUE(rig.Start(dir, uint16_t(inner), c.outer, c.encryption));
    Capture cap;
    const bool capturing =
        capture && cap.Start(dir, {inner, rig.vision_port, rig.entry_port});

    std::string cmd = "printf 'GET /big.bin HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client "
                      "-connect 127.0.0.1:" + std::to_string(rig.entry_port) +
                      " -servername localhost -brief -ign_eof";
    for (const auto& a : c.client_args) cmd += " " + a;
    cmd += " > " + dir / "s_client.out" + " 2> " + dir / "s_client.err";
    EXPECT_EQ(velora::e2e::Sh(cmd), 0) << ReadText(dir / "s_client.err");
    const std::string got = ReadText(dir / "s_client.out");
    EXPECT_TRUE(got.size() >= file.size() &&
                got.compare(got.size() - file.size(), file.size(), file) == 0)
        << got.size() << " bytes received";
    EXPECT_NE(ReadText(dir / "s_client.err").find("Ciphersuite: " + c.cipher), std::string::npos)
        << ReadText(dir / "s_client.err");

    auto [client, server] = rig.Last();
    {
      std::lock_guard<std::mutex> l(rig.sessions->mu);
      EXPECT_TRUE(rig.sessions->errors.empty()) << rig.sessions->errors.front();
    }
    ASSERT_TRUE(client && server);
    for (const auto& [side, v] : {std::pair{"client", client}, std::pair{"server", server}}) {
      SCOPED_TRACE(side);
      EXPECT_FALSE(v->WriteFramed());
      EXPECT_FALSE(v->ReadFramed());
      EXPECT_EQ(v->WriteSwitchedDirect(), c.direct);
      EXPECT_EQ(v->ReadSwitchedDirect(), c.direct);
    }
    if (!capturing) continue;
    const auto ends = rig.LastEnds();
    ASSERT_TRUE(ends.entered && ends.outer && ends.dialed)
        << ends.entered << " " << ends.outer << " " << ends.dialed;
    // Everything has been sent once each direction of both connections has ended.
    auto flows = cap.Ended({{inner, ends.dialed},
                            {rig.vision_port, ends.outer},
                            {ends.entered, rig.entry_port},
                            {ends.outer, rig.vision_port}});
    const Flow* inner_down = Find(flows, inner, ends.dialed);
    const Flow* outer_down = Find(flows, rig.vision_port, ends.outer);
    const Flow* inner_up = Find(flows, ends.entered, rig.entry_port);
    const Flow* outer_up = Find(flows, ends.outer, rig.vision_port);
    std::string seen;
    for (const auto& [k, v] : flows) {
      seen += " " + std::to_string(k.first) + ">" + std::to_string(k.second) + "(" +
              std::to_string(v.payload.size()) + (v.fin ? ",fin)" : ")");
    }
    ASSERT_TRUE(inner_down && outer_down && inner_up && outer_up)
        << "flows of ports " << inner << ", " << rig.vision_port << ", " << rig.entry_port
        << " (their other ends " << ends.dialed << ", " << ends.outer << ", " << ends.entered << "):"
        << seen << "\n" << ReadText(dir / "tcpdump.log");
    const auto down = AppDataRecords(inner_down->payload);
    const auto up = AppDataRecords(inner_up->payload);
    if (c.direct) {
      // The records after the switch travel raw. The record that carried the switch went
      // through the outer TLS with whatever else that read brought; the file is far longer than
      // one read, so the rest of it, up to the last record, is raw.
      EXPECT_GT(Occurring(down, outer_down->payload), down.size() / 2)
          << seen << "\n" << ReadText(dir / "tcpdump.log");
      EXPECT_EQ(Occurring({down.back()}, outer_down->payload), 1u)
          << down.size() << " inner records, the outer flow " << outer_down->payload.size()
          << " bytes; " << seen << "\n" << ReadText(dir / "tcpdump.log");
    } else {
      EXPECT_EQ(Occurring(down, outer_down->payload), 0u);
      EXPECT_EQ(Occurring(up, outer_up->payload), 0u);
    }
  }
}

// Inner traffic that is not TLS: the first writes are framed, then each direction ends its
// framing with command 1 and the rest goes plainly through the outer TLS.
TEST(VisionFlow, PlainInnerTrafficEndsFramingWithCommandEnd) {
  TempDir dir;
  ASSERT_TRUE(velora::e2e::MakeCerts(dir));
  Rig rig;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        Echo e = co_await StartEcho();
        EXPECT_TRUE(rig.Start(dir, e.tcp_port));
        auto c = co_await net::DialTCP(context::Background(), Loopback(rig.entry_port));
        EXPECT_TRUE(c);
        if (c) {
          (void)(*c)->SetDeadline(clock::System()->Now() + 20s);
          for (int i = 0; i < 12; ++i) {
            const Bytes data = Pattern(100 + i * 300, uint8_t(i));
            EXPECT_TRUE(co_await (*c)->Write(data));
            Bytes got(data.size());
            size_t n = 0;
            while (n < got.size()) {
              auto r = co_await (*c)->Read(std::span<uint8_t>(got).subspan(n));
              if (!r) break;
              n += *r;
            }
            EXPECT_EQ(got, data) << i;
          }
          (void)(*c)->Close();
          done = true;
        }
        e.Stop();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(done);
  auto [client, server] = rig.Last();
  ASSERT_TRUE(client && server);
  for (const auto& v : {client, server}) {
    EXPECT_FALSE(v->WriteFramed());
    EXPECT_FALSE(v->ReadFramed());
    EXPECT_FALSE(v->WriteSwitchedDirect());
    EXPECT_FALSE(v->ReadSwitchedDirect());
    EXPECT_FALSE(v->Inspected().is_tls);
  }
}

}  // namespace
}  // namespace orvane::e2e
