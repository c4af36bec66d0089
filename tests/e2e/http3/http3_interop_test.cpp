// Our HTTP/3 stack (transport/http3 on our QUIC endpoint) against the ngtcp2 example programs
// (GnuTLS build, with nghttp3 for HTTP/3 and QPACK) on loopback: our client GETs 100 MB from the
// example server, and the example client GETs 100 MB from our server; the hashes must match.
#include <gtest/gtest.h>

#include <random>

#include "common/clock/clock.h"
#include "tests/e2e/http3/h3_stack.h"

namespace velora::e2e {
namespace {

constexpr size_t kBody = 100 << 20;

std::shared_ptr<const Bytes> RandomBody(size_t n, uint64_t seed) {
  auto body = std::make_shared<Bytes>(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(body->data() + i, &v, 8);
  }
  return body;
}

TEST(Http3Interop, OurClientGetsFromTheNgtcp2Server) {
  if (!HaveProgram("gtlsserver")) GTEST_SKIP() << "ngtcp2-server not installed";
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  std::filesystem::create_directories(dir.path / "htdocs");
  auto body = RandomBody(kBody, 5);
  std::ofstream(dir / "htdocs/blob", std::ios::binary)
      .write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
  int port = 0;
  Child srv = StartServer({dir / "leaf.key", dir / "leaf.chain.pem", "-d", dir / "htdocs"},
                          dir / "server.log", &port);
  ASSERT_GT(srv.pid(), 0) << Slurp(dir / "server.log");
  H3Get got = OurGet(port, Slurp(dir / "ca.pem"), "/blob");
  EXPECT_EQ(got.error, "") << Slurp(dir / "server.log").substr(0, 4000);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.bytes, body->size());
  EXPECT_TRUE(got.sha256 == Sha256(*body));
  // The server offered a dynamic table: the request's fields went through it (the server could
  // only find the file by decoding them).
  EXPECT_GT(got.encoder_inserts, 0u);
  // A missing file is the server's 404, read through the same stack.
  H3Get missing = OurGet(port, Slurp(dir / "ca.pem"), "/no-such-file");
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(missing.status, 404);
  srv.Stop();
}

TEST(Http3Interop, Ngtcp2ClientGetsFromOurServer) {
  if (!HaveProgram("gtlsclient")) GTEST_SKIP() << "ngtcp2-client not installed";
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  auto tls = OurServerTls(dir);
  ASSERT_NE(tls, nullptr);
  auto body = RandomBody(kBody, 6);
  OurH3Server server(tls, body);
  ASSERT_GT(server.port(), 0);
  std::filesystem::create_directories(dir.path / "dl");
  const std::string port = std::to_string(server.port());
  // Two requests on one connection.
  Child client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + (dir / "dl"),
                "127.0.0.1", port, "https://localhost:" + port + "/blob",
                "https://localhost:" + port + "/blob"},
               dir / "client.log");
  const auto deadline = orvane::clock::System()->Now() + std::chrono::seconds(120);
  while (client.Running() && orvane::clock::System()->Now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waits for another process
  }
  EXPECT_FALSE(client.Running());
  client.Stop();
  EXPECT_EQ(server.requests(), 2);
  std::string got = Slurp(dir / "dl/blob");
  EXPECT_EQ(got.size(), body->size()) << Slurp(dir / "client.log").substr(0, 4000);
  EXPECT_TRUE(Sha256(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size())) ==
              Sha256(*body));
}

}  // namespace
}  // namespace velora::e2e
