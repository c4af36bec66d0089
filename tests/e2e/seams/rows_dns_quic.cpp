// DNS over QUIC and DNS over HTTP/3 through the real core: a profile whose nameserver is a
// quic:// address or an HTTPS URL with "h3", pointing at our own DoQ/DoH3 server, and dig asking
// the engine's DNS listener.
#include <boost/asio/dispatch.hpp>
#include <cstdio>

#include "tests/e2e/http3/dns_quic_server.h"
#include "tests/e2e/http3/h3_stack.h"
#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

// Returns what dig printed, with stderr merged in so that an error message shows up in the failed
// comparison; "" when the shell could not be started. Trailing newlines and spaces are cut, so a
// single A record compares equal to the bare address.
std::string Dig(int port, const std::string& name) {
  // One try of 5 seconds: dig does not ask again by itself when the reply is lost or late.
  const std::string cmd = "dig +short +time=5 +tries=1 @127.0.0.1 -p " + std::to_string(port) +
                          " " + name + " A 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

SEAM_ROW(DnsListenerAnswersThroughDoqAndDoh3Upstreams) {
  if (!e2e::HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  if (!e2e::HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
  e2e::TempDir certs;
  ASSERT_TRUE(e2e::MakeCerts(certs));
  auto tls = e2e::OurServerTls(certs);
  ASSERT_NE(tls, nullptr);
  // The address given here is the one both cases expect back from dig.
  e2e::DnsQuicServer upstream(tls, {192, 0, 2, 77});
  ASSERT_GT(upstream.port(), 0);
  const std::string hostport = "127.0.0.1:" + std::to_string(upstream.port());
  struct Case {
    const char* name;
    std::string nameserver;
    // Picks the counter that must grow and the name that is asked, so the two cases ask different
    // names.
    bool doq;
  } cases[] = {
      {"DNS over QUIC", "quic://" + hostport + "#skip-cert-verify=true", true},
      {"DNS over HTTP/3", "https://" + hostport + "/dns-query#h3=true&skip-cert-verify=true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int dns_port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                      "dns: {enable: true, ipv6: false, listen: '127.0.0.1:" +
                      std::to_string(dns_port) + "', nameserver: ['" + c.nameserver +
                      "']}\nrules: ['MATCH,DIRECT']\n"),
              "");
    // One server serves both cases, so its counter is read before the query and compared
    // afterwards. The growth shows which transport carried the question, which the address alone
    // would not.
    const int before = c.doq ? upstream.doq_queries() : upstream.h3_queries();
    EXPECT_EQ(Dig(dns_port, c.doq ? "over-doq.velora.test" : "over-doh3.velora.test"),
              "192.0.2.77");
    EXPECT_GT(c.doq ? upstream.doq_queries() : upstream.h3_queries(), before);
  }
}

}  // namespace
}  // namespace velora::seams
