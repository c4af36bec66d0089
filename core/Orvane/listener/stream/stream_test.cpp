// The TLS and REALITY settings of a stream listener record: ECH keys are loaded only beside a
// certificate (a key text that is neither PEM nor a readable file fails with the loader's text),
// and REALITY refuses what cannot stand beside it.
#include "listener/stream/stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/base64/base64.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"

namespace orvane::listener::stream {
namespace {

// One entry (a 32-byte key, a small configuration) as an "ECH KEYS" block.
std::string EchKeysPem() {
  std::string entry = {0, 32};
  entry += std::string(32, 'k');
  const std::string config("\xfe\x0d\x00\x04" "cfg!", 8);
  entry += std::string{0, static_cast<char>(config.size())} + config;
  return "-----BEGIN ECH KEYS-----\n" + base64::Encode(base64::kStdEncoding, entry) +
         "\n-----END ECH KEYS-----\n";
}

TEST(StreamTLS, EchKeysOnlyWithACertificate) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  struct Case {
    const char* name;
    bool cert;
    std::string ech_key;
    bool has_tls, has_keys;
    std::string error_prefix;  // empty: no error
  } cases[] = {
      {"certificate and keys", true, EchKeysPem(), true, true, ""},
      {"certificate without keys", true, "", true, false, ""},
      {"keys without a certificate are not read", false, "not a key at all", false, false, ""},
      {"certificate and a key text that is no key", true, "not a key at all", false, false,
       "parse ECH keys failed, maybe format error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServer cfg{.certificate = c.cert ? pair->cert_pem : "",
                   .private_key = c.cert ? pair->key_pem : "",
                   .ech_key = c.ech_key};
    auto t = BuildTLS(cfg, nullptr, clock::System());
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().Text().starts_with(c.error_prefix)) << t.error().Text();
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(static_cast<bool>(*t), c.has_tls);
    if (!*t) continue;
    EXPECT_EQ(static_cast<bool>((*t)->encrypted_client_hello_keys), c.has_keys);
    if (c.has_keys) {
      EXPECT_EQ((*t)->encrypted_client_hello_keys().size(), 1u);
    }
  }
}

// The REALITY settings of the SOCKS, HTTP and mixed listeners: no certificate and no
// client-certificate policy beside them, and the layer's own errors; a refused listener leaves its
// port free.
TEST(StreamListenerReality, RefusalsAndBuildErrors) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair.has_value());
  const config::RealitySettings reality{.dest = "site.test:443",
                                        .private_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                        .short_id = {""},
                                        .server_names = {"site.test"}};
  auto with = [&](AuthServer a) {
    a.enable = true;
    a.listen = "127.0.0.1:0";
    if (a.reality.dest.empty()) a.reality = reality;
    return a;
  };
  struct Case {
    const char* name;
    AuthServer cfg;
    const char* error;
  } cases[] = {
      {"certificate", with({.certificate = pair->cert_pem, .private_key = pair->key_pem}),
       "certificate is unavailable in reality"},
      {"client auth", with({.client_auth_type = "require-any"}), "client-auth is unavailable in reality"},
      {"short key", with({.reality = {.dest = "d:1", .private_key = "AAAA"}}), "invalid private key"},
      {"long short id", with({.reality = {.dest = "d:1", .private_key = reality.private_key,
                                          .short_id = {"0123456789abcdef01"}}}),
       "invalid short_id[0]: 0123456789abcdef01"},
  };
  runtime::WorkerPool workers{1};
  Env env{.workers = &workers, .settings = std::make_shared<adapter::inbound::Settings>(),
          .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::New(env, lc, c.cfg, nullptr, {}, "DEFAULT-MIXED",
                           [](net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr,
                              const Additions&) -> Task<void> { co_return; });
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(), c.error);
  }
  // The layer built: the listener runs.
  auto ok = Listener::New(env, lc, with({}), nullptr, {}, "DEFAULT-MIXED",
                          [](net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr,
                             const Additions&) -> Task<void> { co_return; });
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE((*ok)->Close());
}

// The highest descriptor this process has open.
int HighestOpenDescriptor() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') highest = std::max(highest, std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return highest;
}

bool WaitsFor(const clock::ManualClock& c, clock::TimePoint t) {
  auto pending = c.Pending();
  return std::find(pending.begin(), pending.end(), t) != pending.end();
}

// A failed accept is retried after a pause on the listener's clock, not at once: here the process
// is out of descriptors, so the connection stays in the kernel's queue and every try fails alike.
// The pause starts at kAcceptRetryFirst and doubles up to kAcceptRetryMost; an accept that
// succeeds starts the pauses over.
TEST(StreamListenerAccept, FailedAcceptsPauseOnTheClockAndASuccessStartsOver) {
  auto manual = std::make_shared<clock::ManualClock>();
  runtime::WorkerPool workers{1};
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("127.0.0.0/8")});
  Env env{.workers = &workers, .settings = settings, .clock = manual};
  adapter::inbound::ListenConfig lc(nullptr, manual);
  std::mutex mu;
  std::vector<net::ConnPtr> served;  // kept open, so that each holds its descriptor
  auto l = Listener::New(env, lc, AuthServer{.enable = true, .listen = "127.0.0.1:0"}, nullptr, {},
                         "DEFAULT-MIXED",
                         [&](net::ConnPtr c, constant::TunnelPtr, auth::AuthStorePtr,
                             const Additions&) -> Task<void> {
                           std::lock_guard lock(mu);
                           served.push_back(std::move(c));
                           co_return;
                         });
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  const std::string address = (*l)->Address();
  const int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  auto connect = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  auto served_count = [&] {
    std::lock_guard lock(mu);
    return served.size();
  };

  // Every descriptor below a lowered limit taken, but for the client's own.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 1 + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_GE(filler.size(), 2u) << "highest " << HighestOpenDescriptor() << " limit " << low.rlim_cur;
  auto free_one = [&] {
    ::close(filler.back());
    filler.pop_back();
  };
  free_one();
  std::vector<int> clients{connect()};

  std::chrono::milliseconds pause = kAcceptRetryFirst;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto due = manual->Now() + pause;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return WaitsFor(*manual, due); }, std::chrono::seconds(5),
                                       std::chrono::milliseconds(5)))
        << "no pause of " << pause.count() << " ms after a failed accept";
    EXPECT_EQ(served_count(), 0u);
    manual->Advance(pause);
    pause = std::min(pause * 2, kAcceptRetryMost);
  }
  EXPECT_EQ(pause, kAcceptRetryMost);
  // A descriptor comes free during a pause: the next try takes the connection.
  const auto due = manual->Now() + kAcceptRetryMost;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return WaitsFor(*manual, due); }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(5)));
  free_one();
  manual->Advance(kAcceptRetryMost);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return served_count() == 1; }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(5)));
  // The next failure pauses for the first length again.
  free_one();
  clients.push_back(connect());
  const auto again = manual->Now() + kAcceptRetryFirst;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return WaitsFor(*manual, again); }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(5)))
      << "a successful accept did not start the pauses over";

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE((*l)->Close());
  // The paused accept task sees the listener closed once its pause ends.
  manual->Advance(kAcceptRetryMost);
  for (int fd : clients) ::close(fd);
  {
    std::lock_guard lock(mu);
    for (auto& c : served) (void)c->Close();
  }
  l->reset();
}

}  // namespace
}  // namespace orvane::listener::stream
