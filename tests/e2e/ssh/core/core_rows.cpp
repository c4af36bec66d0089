// The ssh outbound as the running engine uses it: profiles with ssh proxies applied to the real
// VeloraCore over its pipe; HTTP fetches through the mixed port reach a local web server by way of
// sshd's or dropbear's direct-tcpip forwarding, with a key file under the engine home and a pinned
// host key, or with a password. A proxy pinned to another host key reaches nothing.
#include "tests/e2e/seams/seams.h"
#include "tests/e2e/ssh/ssh_testing.h"

namespace velora::seams {
namespace {

using e2e::SshServer;

std::string Profile(const std::string& proxy) {
  return "mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + proxy + "\nrules: ['MATCH,S']\n";
}

SEAM_ROW(SshProxyCarriesFetchesThroughSshdAndDropbear) {
  for (auto kind : {SshServer::Kind::kOpenSSH, SshServer::Kind::kDropbear}) {
    if (!SshServer::Available(kind)) GTEST_SKIP() << "the SSH servers are not installed";
    SshServer s(kind);
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start()) << s.Log();
    std::filesystem::create_directories(f.home.path / "keys");
    std::filesystem::copy_file(s.dir / "id_ecdsa", f.home.path / "keys" / "id_ecdsa",
                               std::filesystem::copy_options::overwrite_existing);
    RecordingServer web(RecordingServer::Http("through ssh"));
    const std::string common = "{name: S, type: ssh, server: 127.0.0.1, port: " +
                               std::to_string(s.port) + ", username: root, ";
    int fetches = 0;
    for (const std::string& proxy : {
             common + "private-key: keys/id_ecdsa, host-key: ['" + s.HostKey("ed25519") + "']}",
             common + "password: " + e2e::kSshPassword + ", host-key-algorithms: [rsa-sha2-256]," +
                 " host-key: ['" + s.HostKey("rsa") + "']}",
         }) {
      SCOPED_TRACE(proxy);
      ASSERT_EQ(f.Apply(Profile(proxy)), "");
      EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through ssh");
      EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through ssh");
      fetches += 2;
    }
    EXPECT_EQ(web.Connections(), fetches);
  }
}

SEAM_ROW(SshProxyPinnedToAnotherHostKeyReachesNothing) {
  if (!SshServer::Available(SshServer::Kind::kOpenSSH)) GTEST_SKIP() << "sshd is not installed";
  SshServer s(SshServer::Kind::kOpenSSH);
  ASSERT_TRUE(s.Prepare());
  ASSERT_TRUE(s.Start()) << s.Log();
  RecordingServer web(RecordingServer::Http("unreachable"));
  ASSERT_EQ(f.Apply(Profile("{name: S, type: ssh, server: 127.0.0.1, port: " +
                            std::to_string(s.port) + ", username: root, password: " +
                            e2e::kSshPassword + ", host-key: ['" + s.HostKey("rsa") + "']}")),
            "");
  EXPECT_NE(HttpGetVia(f.mixed, web.Url("/"), 3), "unreachable");
  EXPECT_EQ(web.Connections(), 0);
  EXPECT_EQ(s.LogCount("Accepted password"), 0);
}

}  // namespace
}  // namespace velora::seams
