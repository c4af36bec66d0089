// The local stream listeners' own layer (the socket and accept task under SOCKS, HTTP and mixed)
// against a stranger on loopback (the target's own, in a network namespace): four listeners on
// 127.0.0.1, in the clear, under TLS, under TLS asking for a client certificate, and under TLS with
// ECH keys (the hello read before the server is chosen). The input picks the listener and the LAN
// and skip-auth rules in force, then its bytes are what the client sends before it ends its side.
// The handler behind echoes what it reads. Whatever arrives: no fault, and the listener ends the
// connection once the client has ended its side (well within the handshake deadline), whatever it
// made of the bytes.
//
// Input: a mode byte (bits 0-1: the listener; bit 2: loopback is a disallowed LAN address; bit 3:
// loopback skips authentication), then the client's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../netns.h"
#include "common/base64/base64.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "listener/auth/auth.h"
#include "listener/stream/stream.h"
#include "log/log.h"

using namespace orvane;
namespace stream = orvane::listener::stream;

namespace {

// One entry (a 32-byte key, a small configuration) as an "ECH KEYS" block.
std::string EchKeysPem() {
  std::string entry = {0, 32};
  entry += std::string(32, 'k');
  const std::string config(
      "\xfe\x0d\x00\x04"
      "cfg!",
      8);
  entry += std::string{0, static_cast<char>(config.size())} + config;
  return "-----BEGIN ECH KEYS-----\n" + base64::Encode(base64::kStdEncoding, entry) +
         "\n-----END ECH KEYS-----\n";
}

struct Fixture {
  runtime::WorkerPool workers{1};
  std::shared_ptr<adapter::inbound::Settings> settings =
      std::make_shared<adapter::inbound::Settings>();
  std::vector<std::shared_ptr<stream::Listener>> listeners;
  std::vector<uint16_t> ports;

  Fixture() {
    log::SetLevel(log::LogLevel::kSilent);
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    if (!pair) std::abort();
    listener::Env env;
    env.workers = &workers;
    env.settings = settings;
    env.default_auth_store = listener::auth::NewStore();
    env.clock = clock::System();
    env.trust = std::make_shared<component::ca::TrustStore>();
    adapter::inbound::ListenConfig lc(settings, clock::System());
    std::vector<listener::AuthServer> records(4);
    for (size_t i = 1; i < records.size(); ++i) {
      records[i].certificate = pair->cert_pem;
      records[i].private_key = pair->key_pem;
      records[i].alpn = {"h2", "http/1.1"};
    }
    records[2].client_auth_type = "request";
    records[3].ech_key = EchKeysPem();
    stream::Handler echo = [](net::ConnPtr conn, constant::TunnelPtr, listener::auth::AuthStorePtr,
                              const stream::Additions&) -> net::Task<void> {
      uint8_t b[4096];
      for (;;) {
        auto n = co_await conn->Read(b);
        if (!n) break;
        if (!co_await conn->Write(std::span<const uint8_t>(b, *n))) break;
      }
      (void)conn->Close();
    };
    for (auto& r : records) {
      r.listen = "127.0.0.1:0";
      auto l = stream::Listener::New(env, lc, r, nullptr, {}, "fuzz", echo);
      if (!l) {
        std::fprintf(stderr, "listener: %s\n", l.error().Text().c_str());
        std::abort();
      }
      const std::string a = (*l)->Address();
      ports.push_back(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
      listeners.push_back(*l);
    }
  }
};

// Kept to the end of the process (its workers run until then).
Fixture& TheFixture() {
  fuzzing::RequireIsolated("listener_stream");
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

// Loopback of its own: tens of thousands of connections a minute leave the machine's ports to
// everyone else.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Isolate("listener_stream");
  (void)TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& f = TheFixture();
  const uint8_t mode = data[0];
  const auto loopback = std::vector<netip::Prefix>{netip::MustParsePrefix("127.0.0.0/8")};
  f.settings->SetLanDisAllowedIPs((mode & 4) ? loopback : std::vector<netip::Prefix>{});
  f.settings->SetSkipAuthPrefixes((mode & 8) ? loopback : std::vector<netip::Prefix>{});
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) std::abort();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(f.ports[mode & 3]);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tens of thousands of short connections a minute can use up the namespace's ports for a
  // moment (their closed pairs wait out TIME_WAIT): such an input is skipped, not a fault.
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    usleep(10000);
    return 0;
  }
  // What the listener cannot take any more (it closed) is the client's loss, not a fault.
  for (size_t at = 1; at < size;) {
    const ssize_t n = send(s, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  shutdown(s, SHUT_WR);
  // The end must come before the handshake deadline would have ended it.
  const auto deadline =
      orvane::clock::System()->Now() + stream::kHandshakeTimeout - std::chrono::seconds(2);
  uint8_t buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - orvane::clock::System()->Now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the listener kept a connection whose client had ended its side\n");
      std::abort();
    }
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;  // the end (or a reset)
  }
  close(s);
  return 0;
}
