// The own QUIC client against the ngtcp2 example server (GnuTLS build) on loopback: the TLS
// handshake in CRYPTO frames, then an HTTP/3 request for a file of random bytes whose hash must
// match; also with the server dropping a share of its packets, and with every datagram passing
// through the link simulator (loss, delay, reordering) run on real time, so that loss detection
// and retransmission carry the transfer.
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/io_context.hpp>

#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/quic/h3_fetch.h"
#include "transport/quic/endpoint/connection.h"

namespace velora::e2e {
namespace {

// `n` bytes from a seeded generator: the same file on every run.
Bytes RandomBody(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes body(n);
  for (auto& b : body) b = static_cast<uint8_t>(rng());
  return body;
}

// The own server's TLS for the ngtcp2 client: certificates made into `dir`, its leaf served,
// HTTP/3 only. Null (after a failed expectation) when they cannot be made or do not parse.
std::shared_ptr<component::tls::client::QuicServerConfig> H3ServerTls(const TempDir& dir) {
  EXPECT_TRUE(MakeCerts(dir));
  auto kp = component::ca::ParseKeyPair(Slurp(dir / "leaf.chain.pem"), Slurp(dir / "leaf.key"));
  EXPECT_TRUE(kp.has_value());
  if (!kp) return nullptr;
  auto tls = std::make_shared<component::tls::client::QuicServerConfig>();
  tls->certificate = *kp;
  tls->alpn = {"h3"};
  return tls;
}

// A UDP socket on 127.0.0.1 at a port the system picks, and that port; -1 when it cannot bind.
int BindLoopbackUdp(std::string* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = std::to_string(ntohs(a.sin_port));
  return fd;
}

class Ngtcp2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("gtlsserver")) GTEST_SKIP() << "ngtcp2-server not installed";
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
    ASSERT_TRUE(MakeCerts(dir_));
    std::filesystem::create_directories(dir_.path / "htdocs");
    blob_ = RandomBody(4 << 20, 7);
    std::ofstream(dir_ / "htdocs/blob", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob_.data()),
               static_cast<std::streamsize>(blob_.size()));
  }
  Exchange Run(const std::vector<std::string>& extra, const ls::Impairment* impair = nullptr,
               size_t rebind_after = 0, size_t update_keys_after = 0,
               uint32_t first_version = qw::kVersion1) {
    std::vector<std::string> args = {dir_ / "leaf.key", dir_ / "leaf.chain.pem", "-d",
                                     dir_ / "htdocs"};
    args.insert(args.end(), extra.begin(), extra.end());
    int port = 0;
    Child srv = StartServer(args, dir_ / "server.log", &port);
    EXPECT_GT(srv.pid(), 0) << Slurp(dir_ / "server.log");
    if (srv.pid() <= 0) return {};
    Exchange ex = Fetch(port, Slurp(dir_ / "ca.pem"), "/blob", impair, rebind_after,
                        update_keys_after, first_version);
    srv.Stop();
    EXPECT_TRUE(ex.handshake) << ex.close_reason << "\n"
                              << Slurp(dir_ / "server.log").substr(0, 4000);
    EXPECT_EQ(ex.alpn, "h3");
    EXPECT_TRUE(ex.finished) << ex.close_reason;
    EXPECT_TRUE(ex.status_200);
    EXPECT_EQ(ex.body.size(), blob_.size());
    EXPECT_TRUE(Sha256(ex.body) == Sha256(blob_));
    return ex;
  }
  void ResumeOnce(bool validate);
  TempDir dir_;
  Bytes blob_;
};

TEST_F(Ngtcp2Server, HandshakeAndALargeTransferVerifiedByHash) {
  Exchange ex = Run({});
  // Path MTU discovery (on in these runs) found that loopback carries the largest probe.
  EXPECT_EQ(ex.max_datagram, 1452u);
  EXPECT_FALSE(ex.retried);
}

TEST_F(Ngtcp2Server, RetryIsFollowedWithItsToken) {
  // The server validates addresses: the first Initial gets a Retry.
  Exchange ex = Run({"-V"});
  EXPECT_TRUE(ex.retried);
}

TEST_F(Ngtcp2Server, TransferSurvivesLossInBothDirections) {
  // The server drops 5% of what it sends and of what it receives.
  Run({"--tx-loss=0.05", "--rx-loss=0.05"});
}

TEST_F(Ngtcp2Server, SourcePortChangeMidTransferSurvives) {
  Exchange ex = Run({}, nullptr, /*rebind_after=*/1 << 20);
  EXPECT_TRUE(ex.port_changed);
}

// An active move: after the port change the client sends under a spare connection ID the server
// gave in NEW_CONNECTION_ID, retires the old one and validates the new path.
TEST_F(Ngtcp2Server, ClientMigratesUnderANewConnectionId) {
  std::vector<std::string> args = {dir_ / "leaf.key", dir_ / "leaf.chain.pem", "-d", dir_ / "htdocs"};
  int port = 0;
  Child srv = StartServer(args, dir_ / "server.log", &port);
  ASSERT_GT(srv.pid(), 0) << Slurp(dir_ / "server.log");
  Exchange ex = Fetch(port, Slurp(dir_ / "ca.pem"), "/blob", nullptr, /*rebind_after=*/1 << 20, 0, qw::kVersion1,
                      nullptr, /*migrate=*/true);
  srv.Stop();
  ASSERT_TRUE(ex.handshake) << ex.close_reason;
  EXPECT_TRUE(ex.port_changed);
  EXPECT_TRUE(ex.migrated);
  EXPECT_NE(ex.new_dcid, ex.old_dcid);
  EXPECT_EQ(ex.paths_validated, 1u);
  EXPECT_TRUE(ex.finished) << ex.close_reason;
  EXPECT_TRUE(Sha256(ex.body) == Sha256(blob_));
}

TEST_F(Ngtcp2Server, KeyUpdateMidTransferIsAnswered) {
  Exchange ex = Run({}, nullptr, 0, /*update_keys_after=*/2 << 20);
  EXPECT_TRUE(ex.key_update_started);
  EXPECT_EQ(ex.peer_key_updates, 1u);  // the server moved to its next keys in answer
}

TEST_F(Ngtcp2Server, VersionNegotiationLeadsToVersionOne) {
  // A reserved version of the form 0x?a?a?a?a that no server speaks.
  Exchange ex = Run({}, nullptr, 0, 0, 0x1a2a3a4a);
  EXPECT_NE(std::find(ex.offered_versions.begin(), ex.offered_versions.end(), qw::kVersion1),
            ex.offered_versions.end());
}

TEST_F(Ngtcp2Server, TransferThroughTheLinkSimulatorAtFivePercentLossWithReordering) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.loss = 0.05;
  imp.reorder = 0.05;
  imp.reorder_delay = std::chrono::milliseconds(15);
  imp.seed = 2026;
  Exchange ex = Run({}, &imp);
  EXPECT_GT(ex.up.lost + ex.down.lost, 0u);
  EXPECT_GT(ex.up.reordered + ex.down.reordered, 0u);
}

// The first fetch leaves a ticket; the second resumes it and sends its request in 0-RTT, which the
// server takes (its EncryptedExtensions say so), and the body still arrives whole.
TEST_F(Ngtcp2Server, ResumptionWithZeroRtt) {
  for (bool validate : {false, true}) {
    // Also with the server validating addresses: the first flight of each connection, 0-RTT
    // included, meets a Retry and goes again under the new connection ID.
    SCOPED_TRACE(validate ? "with Retry" : "without Retry");
    ResumeOnce(validate);
  }
}

void Ngtcp2Server::ResumeOnce(bool validate) {
  std::vector<std::string> args = {dir_ / "leaf.key", dir_ / "leaf.chain.pem", "-d", dir_ / "htdocs"};
  if (validate) args.push_back("-V");
  int port = 0;
  Child srv = StartServer(args, dir_ / "server.log", &port);
  ASSERT_GT(srv.pid(), 0) << Slurp(dir_ / "server.log");
  auto sessions = component::tls::client::NewMemorySessionCache();
  const std::string ca = Slurp(dir_ / "ca.pem");
  Exchange first = Fetch(port, ca, "/blob", nullptr, 0, 0, qw::kVersion1, sessions);
  ASSERT_TRUE(first.handshake) << first.close_reason;
  EXPECT_FALSE(first.resumed);
  EXPECT_FALSE(first.early_offered);
  auto kept = sessions->Get("localhost");
  ASSERT_TRUE(kept) << "no ticket from the server";
  EXPECT_EQ(kept->max_early_data, 0xffffffffu);

  Exchange second = Fetch(port, ca, "/blob", nullptr, 0, 0, qw::kVersion1, sessions);
  srv.Stop();
  ASSERT_TRUE(second.handshake) << second.close_reason << "\n" << Slurp(dir_ / "server.log").substr(0, 4000);
  EXPECT_TRUE(second.resumed);
  EXPECT_TRUE(second.early_offered);
  EXPECT_TRUE(second.early_accepted);
  EXPECT_TRUE(second.finished);
  EXPECT_TRUE(second.status_200);
  EXPECT_TRUE(Sha256(second.body) == Sha256(blob_));
  EXPECT_EQ(second.retried, validate);
}

// The same fetch through the quic:: interface the protocols above QUIC use: the client dialled
// over a UDP packet connection, HTTP/3 on its streams, the body read until the end of the stream.
TEST_F(Ngtcp2Server, FetchThroughTheQuicInterface) {
  namespace asio = boost::asio;
  std::vector<std::string> args = {dir_ / "leaf.key", dir_ / "leaf.chain.pem", "-d", dir_ / "htdocs"};
  int port = 0;
  Child srv = StartServer(args, dir_ / "server.log", &port);
  ASSERT_GT(srv.pid(), 0);
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->server_name = "localhost";
  auto roots = std::make_shared<component::ca::CertPool>();
  roots->AppendCertsFromPEM(Slurp(dir_ / "ca.pem"));
  tls->roots = roots;
  tls->next_protos = {"h3"};
  auto cfg = std::make_shared<component::tls::client::Config>();
  cfg->tls = tls;
  ClientOptions o;
  o.clock = ::orvane::clock::System();
  o.tls = cfg;
  o.params.initial_max_data = 1 << 20;
  o.params.initial_max_stream_data_bidi_local = 1 << 19;
  o.params.initial_max_stream_data_uni = 1 << 16;
  o.params.initial_max_streams_uni = 8;

  Bytes response;
  std::string failure = "did not finish";
  std::optional<transport::quic::CloseReason> closed_seen;
  asio::io_context io;
  runtime::Spawn(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
        if (!pc) {
          failure = pc.error().Text();
          co_return;
        }
        auto remote = netip::UDPAddrFrom(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
        auto conn = co_await transport::quic::endpoint::Dial(*pc, remote, std::move(o));
        if (!conn) {
          failure = "dial: " + conn.error().Text();
          (void)(*pc)->Close();
          co_return;
        }
        auto control = co_await (*conn)->OpenUniStream();
        auto req = co_await (*conn)->OpenStream();
        if (!control || !req) {
          failure = "open";
          co_return;
        }
        Bytes ctl = {0x00};
        Bytes settings = H3Frame(0x04, {});
        ctl.insert(ctl.end(), settings.begin(), settings.end());
        auto w1 = co_await (*control)->Write(ctl);
        Bytes get = GetRequest("localhost", "/blob");
        auto w2 = co_await (*req)->Write(get);
        auto cw = co_await (*req)->CloseWrite();
        if (!w1 || !w2 || !cw) {
          failure = "write";
          co_return;
        }
        std::vector<uint8_t> buf(16384);
        for (;;) {
          auto n = co_await (*req)->Read(buf);
          if (!n) {
            failure = Is(n.error(), net::ErrEOF()) ? "" : n.error().Text();
            break;
          }
          response.insert(response.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ((*conn)->State().alpn, "h3");
        EXPECT_GT((*conn)->Stats().smoothed_rtt.count(), 0);
        (void)(*conn)->CloseWithError(0x100, "");
        auto after = co_await (*req)->Read(buf);
        EXPECT_FALSE(after);
        closed_seen = (*conn)->Closed();
        (void)(*pc)->Close();
      },
      "fetch");
  io.run_for(std::chrono::seconds(60));
  srv.Stop();
  EXPECT_EQ(failure, "");
  Bytes body;
  qw::Reader r(response);
  while (!r.Empty()) {
    auto type = r.Varint();
    auto len = r.Varint();
    if (!type || !len) break;
    auto payload = r.Bytes(*len);
    if (!payload) break;
    if (*type == 0x00) body.insert(body.end(), payload->begin(), payload->end());
  }
  EXPECT_EQ(body.size(), blob_.size());
  EXPECT_TRUE(Sha256(body) == Sha256(blob_));
  ASSERT_TRUE(closed_seen);
  EXPECT_TRUE(closed_seen->application);
  EXPECT_FALSE(closed_seen->remote);
  EXPECT_EQ(closed_seen->code, 0x100u);
}

// The ngtcp2 example client (GnuTLS build) against the own QUIC server, which runs on a socket of
// the test's.
class Ngtcp2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("gtlsclient")) GTEST_SKIP() << "ngtcp2-client not installed";
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
  }
};

// The client fetches a file over HTTP/3 and saves it; the saved bytes must be ours. Also with the
// client updating its keys during the transfer, and with the server validating the client's
// address by Retry.
TEST_F(Ngtcp2Client, FetchesALargeFileFromTheOwnServer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool key_update;
    bool retry;
    bool migrates;
  } cases[] = {
      {"plain", {}, false, false, false},
      {"client key update", {"--key-update=30ms"}, true, false, false},
      {"server sends Retry", {}, false, true, false},
      // The client moves to a new local address under a new connection ID of ours and validates
      // the path; we follow with a new one of its and validate the path from our side.
      {"client migrates", {"--change-local-addr=30ms"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto tls = H3ServerTls(dir);
    ASSERT_NE(tls, nullptr);
    // A key update or a move 30 ms after the handshake must fall inside the transfer: those
    // cases send enough that it lasts far longer than that on any machine.
    const bool timed = c.key_update || c.migrates;
    const Bytes body = RandomBody(timed ? 48 << 20 : 4 << 20, 11);

    std::string port;
    int fd = BindLoopbackUdp(&port);
    ASSERT_GE(fd, 0);
    std::filesystem::create_directories(dir.path / "dl");
    std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close",
                                     "--download=" + (dir / "dl")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"127.0.0.1", port, "https://localhost:" + port + "/blob"});
    std::filesystem::remove(dir.path / "dl/blob");
    Child client(argv, dir / "client.log");
    transport::quic::endpoint::RetryValidator validator(::orvane::clock::System());
    Served s = ServeUntilExit(fd, tls, body, client, c.retry ? &validator : nullptr);
    ::close(fd);
    // The connection came from the token of exactly one Retry (the client checked the IDs in our
    // transport parameters, or the handshake would have failed).
    EXPECT_EQ(s.retries_sent, c.retry ? 1 : 0);
    EXPECT_EQ(s.path_changes, c.migrates ? 1u : 0u);
    EXPECT_EQ(s.paths_validated, c.migrates ? 1u : 0u);
    EXPECT_EQ(s.peer_cid_changed, c.migrates);
    EXPECT_TRUE(s.handshake) << s.close_reason << "\n" << Slurp(dir / "client.log").substr(0, 4000);
    EXPECT_EQ(s.alpn, "h3");
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.peer_key_updates > 0, c.key_update);
    std::string got = Slurp(dir / "dl/blob");
    EXPECT_EQ(got.size(), body.size()) << Slurp(dir / "client.log").substr(0, 4000);
    EXPECT_TRUE(Sha256(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size())) ==
                Sha256(body));
  }
}

// The ngtcp2 example client resumes from the ticket and transport parameters it saved on its first
// run and sends its request in 0-RTT; our server takes it, also after a Retry (a run with a ticket
// already used for early data is refused its 0-RTT but still resumes and is answered).
TEST_F(Ngtcp2Client, ResumesWithZeroRttAgainstTheOwnServer) {
  TempDir dir;
  auto tls = H3ServerTls(dir);
  ASSERT_NE(tls, nullptr);
  tls->tickets = std::make_shared<component::tls::client::TicketKeeper>(orvane::clock::System());
  tls->early_data = true;
  const Bytes body = RandomBody(256 << 10, 12);
  std::filesystem::create_directories(dir.path / "dl");

  std::string port;
  int fd = BindLoopbackUdp(&port);
  ASSERT_GE(fd, 0);
  auto run = [&](const std::string& session_file, transport::quic::endpoint::RetryValidator* retry = nullptr) {
    std::filesystem::remove(dir.path / "dl/blob");
    std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close",
                                     "--download=" + (dir / "dl"), "--session-file=" + (dir / session_file),
                                     "--tp-file=" + (dir / (session_file + ".tp")),
                                     "127.0.0.1", port, "https://localhost:" + port + "/blob"};
    Child client(argv, dir / "client.log");
    Served s = ServeUntilExit(fd, tls, body, client, retry);
    std::string got = Slurp(dir / "dl/blob");
    EXPECT_EQ(s.requests, 1u);
    EXPECT_TRUE(Sha256(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size())) == Sha256(body))
        << Slurp(dir / "client.log").substr(0, 4000);
    return s;
  };
  Served first = run("session");
  EXPECT_TRUE(first.handshake) << first.close_reason;
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(first.zero_rtt_packets, 0u);
  ASSERT_TRUE(std::filesystem::exists(dir.path / "session")) << "the client kept no ticket";
  // A copy of the ticket for the replay below, before the second run replaces it with a new one.
  std::filesystem::copy_file(dir.path / "session", dir.path / "replay");
  std::filesystem::copy_file(dir.path / "session.tp", dir.path / "replay.tp");

  Served second = run("session");
  EXPECT_TRUE(second.handshake) << second.close_reason;
  EXPECT_TRUE(second.resumed);
  EXPECT_TRUE(second.early_accepted);
  EXPECT_GT(second.zero_rtt_packets, 0u);

  // With a Retry first: the hello and its 0-RTT come again with the token, and are taken.
  transport::quic::endpoint::RetryValidator validator(::orvane::clock::System());
  Served retried = run("session", &validator);
  EXPECT_EQ(retried.retries_sent, 1);
  EXPECT_TRUE(retried.resumed);
  EXPECT_TRUE(retried.early_accepted);
  EXPECT_GT(retried.zero_rtt_packets, 0u);

  Served replay = run("replay");
  EXPECT_TRUE(replay.handshake) << replay.close_reason;
  EXPECT_TRUE(replay.resumed);
  EXPECT_FALSE(replay.early_accepted);
  EXPECT_EQ(replay.zero_rtt_packets, 0u);
  ::close(fd);
}

}  // namespace
}  // namespace velora::e2e

namespace velora::e2e {
namespace {

// The ngtcp2 example client answering the own server's CertificateRequest: a server that
// requires a certificate verified against the test CA serves the client that presents the
// CA-issued client certificate (with its intermediate), and refuses the one that presents none.
TEST_F(Ngtcp2Client, PresentsItsCertificateToTheOwnServerThatRequiresOne) {
  struct Case {
    const char* name;
    bool send_cert;
  } cases[] = {{"with the issued client certificate", true}, {"without a certificate", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto tls = H3ServerTls(dir);
    ASSERT_NE(tls, nullptr);
    tls->client_auth = component::tls::ClientAuth::kRequireAndVerify;
    tls->client_cas = std::make_shared<component::ca::CertPool>();
    ASSERT_EQ(tls->client_cas->AppendCertsFromPEM(Slurp(dir / "ca.pem")), 1u);
    tls->clock = orvane::clock::System();
    const Bytes body = RandomBody(64 << 10, 13);
    std::string port;
    int fd = BindLoopbackUdp(&port);
    ASSERT_GE(fd, 0);
    std::filesystem::create_directories(dir.path / "dl");
    std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close",
                                     "--download=" + (dir / "dl")};
    if (c.send_cert) argv.insert(argv.end(), {"--cert=" + (dir / "client.chain.pem"), "--key=" + (dir / "client.key")});
    argv.insert(argv.end(), {"127.0.0.1", port, "https://localhost:" + port + "/blob"});
    Child client(argv, dir / "client.log");
    Served s = ServeUntilExit(fd, tls, body, client);
    ::close(fd);
    if (c.send_cert) {
      EXPECT_TRUE(s.handshake) << s.close_reason << "\n" << Slurp(dir / "client.log").substr(0, 4000);
      EXPECT_EQ(s.requests, 1u);
      std::string got = Slurp(dir / "dl/blob");
      EXPECT_TRUE(Sha256(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size())) == Sha256(body));
    } else {
      EXPECT_FALSE(s.handshake);
      EXPECT_EQ(s.requests, 0u);
      EXPECT_NE(s.close_reason.find("didn't provide a certificate"), std::string::npos) << s.close_reason;
    }
  }
}

}  // namespace
}  // namespace velora::e2e
