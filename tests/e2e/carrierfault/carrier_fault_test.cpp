// Every stream outbound that writes over a carrier, against our own server of its protocol with a
// front between them: streams write without pause until the front resets their carriers
// (SO_LINGER 0, as a server that is killed) or stops reading while the streams' write deadlines
// run. Each stream's writes must end with an error, the outbound's Close must leave nothing
// running on the loop, and nothing may be freed twice on the way (this test also runs under
// ASan).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/parser.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/net_testing.h"
#include "common/testsupport/ports_testing.h"
#include "component/ca/ca.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "tests/e2e/carrierfault/faulty_front.h"
#include "tests/e2e/listener/listener_e2e.h"
#include "transport/vless/encryption/encryption_testing.h"

namespace velora::e2e::carrierfault {
namespace {

using namespace orvane;
using namespace std::chrono_literals;
using net::Task;
namespace json = boost::json;
namespace asio = boost::asio;

constexpr const char* kUUID = "3c2d1e0f-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr int kStreams = 8;

// Waits, in steps that let the loop run, until done() or the limit.
template <class F>
Task<bool> Until(F done, std::chrono::milliseconds limit) {
  const auto end = orvane::clock::System()->Now() + limit;
  while (!done()) {
    if (orvane::clock::System()->Now() > end) co_return false;
    co_await net::nettest::Sleep(5ms);
  }
  co_return true;
}

// What a stream's write deadline does to its writes once the carrier takes no more bytes.
enum class OnDeadline {
  // The write fails with the deadline error.
  kFails,
  // The deadline closes the whole stream (one timer for both directions: an HTTP/2 call, an
  // XHTTP connection): the write fails as on a closed stream (a closed pipe or connection, or a
  // canceled upload).
  kCloses,
  // A multiplexed stream whose session alone writes to the carrier: the write waits for the
  // session past its deadline, so only the reset is driven.
  kWaitsForTheSession,
};

struct Protocol {
  std::string name;
  json::object inbound, outbound;
  OnDeadline deadline = OnDeadline::kFails;
  // The listener reports the address its entry names rather than the one it bound (mieru), so
  // its port is picked free beforehand instead of left to the kernel.
  bool names_its_port = false;
};

// The stream outbounds that have a listener of our own, each over the carriers it has. Not here:
//  - shadowsocksr, ssh, openvpn, gost relay, masque: no listener of our own, and the table starts
//    its servers from listener entries (the ShadowsocksR test server of transport/ssr/ssrserver
//    is not one);
//  - the camouflage layers (shadow-tls, restls, JLS, REALITY): their servers hand the handshake
//    to a real TLS site, which the table has none of;
//  - hysteria, hysteria2, tuic, shadowquic, trusttunnel over QUIC, mieru over UDP, wireguard,
//    tailscale, zerotier: their carriers are datagrams, which a TCP front does not carry;
//  - redir, tproxy, tun and tunnel listeners: no outbound protocol of theirs.
std::vector<Protocol> Protocols() {
  auto kp = component::ca::NewRandomTLSKeyPair("p256");
  EXPECT_TRUE(kp);
  const auto m = transport::vless::encryption::testing::MlkemPair();
  const auto x = transport::vless::encryption::testing::X25519Pair();
  const std::string pad = "100-35-120.75-0-5";
  const std::string encryption =
      "mlkem768x25519plus.native.1rtt." + pad + "." + m.client + "." + x.client;
  const std::string decryption =
      "mlkem768x25519plus.native.600s." + pad + "." + m.server + "." + x.server;
  auto obj = [](std::string_view text) { return json::parse(text).as_object(); };
  auto with_cert = [&](json::object o) {
    o["certificate"] = kp->cert_pem;
    o["private-key"] = kp->key_pem;
    return o;
  };
  const std::string auth_users = R"("users":[{"username":"u","password":"pw"}])";
  const std::string vless_users = std::string(R"("users":[{"username":"u","uuid":")") + kUUID +
                                  R"("}])";
  const std::string vless_out = std::string(R"({"type":"vless","uuid":")") + kUUID + R"(",)";
  const std::string vmess_out =
      std::string(R"({"type":"vmess","alterId":0,"cipher":"auto","uuid":")") + kUUID + R"(",)";
  const std::string trojan_in = R"({"type":"trojan","users":[{"username":"u","password":"pw"}],)";
  const std::string trojan_out = R"({"type":"trojan","password":"pw","skip-cert-verify":true,)";
  const std::string ws = R"("network":"ws","ws-opts":{"path":"/ws"}})";
  const std::string grpc = R"("network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})";
  return {
      {"anytls", with_cert(obj(R"({"type":"anytls","users":{"u":"pw"}})")),
       obj(R"({"type":"anytls","password":"pw","skip-cert-verify":true})"),
       OnDeadline::kWaitsForTheSession},
      {"vless", obj(R"({"type":"vless","allow-insecure":true,)" + vless_users + "}"),
       obj(std::string(R"({"type":"vless","uuid":")") + kUUID + R"("})")},
      {"vless encryption",
       obj(R"({"type":"vless",)" + vless_users + R"(,"decryption":")" + decryption + R"("})"),
       obj(std::string(R"({"type":"vless","uuid":")") + kUUID + R"(","encryption":")" +
           encryption + R"("})")},
      {"vless over tls", with_cert(obj(R"({"type":"vless",)" + vless_users + "}")),
       obj(std::string(R"({"type":"vless","tls":true,"skip-cert-verify":true,"uuid":")") + kUUID +
           R"("})")},
      {"vmess", obj(R"({"type":"vmess",)" + vless_users + "}"),
       obj(std::string(R"({"type":"vmess","alterId":0,"cipher":"auto","uuid":")") + kUUID +
           R"("})")},
      {"trojan", with_cert(obj(R"({"type":"trojan","users":[{"username":"u","password":"pw"}]})")),
       obj(R"({"type":"trojan","password":"pw","skip-cert-verify":true})")},
      {"shadowsocks aes-128-gcm",
       obj(R"({"type":"shadowsocks","cipher":"aes-128-gcm","password":"pw"})"),
       obj(R"({"type":"ss","cipher":"aes-128-gcm","password":"pw"})")},
      {"shadowsocks 2022",
       obj(R"({"type":"shadowsocks","cipher":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="})"),
       obj(R"({"type":"ss","cipher":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="})")},
      {"snell v2", obj(R"({"type":"snell","psk":"pw","version":2})"),
       obj(R"({"type":"snell","psk":"pw","version":2})")},
      {"snell v4", obj(R"({"type":"snell","psk":"pw","version":4})"),
       obj(R"({"type":"snell","psk":"pw","version":4})")},
      {"http", obj(R"({"type":"http",)" + auth_users + "}"),
       obj(R"({"type":"http","username":"u","password":"pw"})")},
      {"http over tls", with_cert(obj(R"({"type":"http",)" + auth_users + "}")),
       obj(R"({"type":"http","tls":true,"skip-cert-verify":true,)"
           R"("username":"u","password":"pw"})")},
      {"socks5", obj(R"({"type":"socks",)" + auth_users + "}"),
       obj(R"({"type":"socks5","username":"u","password":"pw"})")},
      {"socks5 over tls", with_cert(obj(R"({"type":"socks",)" + auth_users + "}")),
       obj(R"({"type":"socks5","tls":true,"skip-cert-verify":true,)"
           R"("username":"u","password":"pw"})")},
      {"http to mixed", obj(R"({"type":"mixed",)" + auth_users + "}"),
       obj(R"({"type":"http","username":"u","password":"pw"})")},
      {"socks5 to mixed", obj(R"({"type":"mixed",)" + auth_users + "}"),
       obj(R"({"type":"socks5","username":"u","password":"pw"})")},
      {"mieru", obj(R"({"type":"mieru","transport":"TCP","users":{"u":"pw"}})"),
       obj(R"({"type":"mieru","transport":"TCP","username":"u","password":"pw"})"),
       OnDeadline::kFails, true},
      {"sudoku", obj(R"({"type":"sudoku","key":"k"})"), obj(R"({"type":"sudoku","key":"k"})")},
      {"sudoku multiplexed", obj(R"({"type":"sudoku","key":"k"})"),
       obj(R"({"type":"sudoku","key":"k","multiplex":"on","http-mask":false})"),
       OnDeadline::kWaitsForTheSession},
      {"sudoku http tunnel", obj(R"({"type":"sudoku","key":"k","http-mask-mode":"auto"})"),
       obj(R"({"type":"sudoku","key":"k","http-mask-mode":"stream"})")},
      {"sudoku websocket tunnel", obj(R"({"type":"sudoku","key":"k","http-mask-mode":"ws"})"),
       obj(R"({"type":"sudoku","key":"k","http-mask-mode":"ws"})")},
      {"trusttunnel",
       with_cert(obj(R"({"type":"trusttunnel","users":[{"username":"u","password":"pw"}]})")),
       obj(R"({"type":"trusttunnel","username":"u","password":"pw","skip-cert-verify":true})"),
       OnDeadline::kCloses},
      {"vless over websocket",
       obj(R"({"type":"vless","allow-insecure":true,"ws-path":"/ws",)" + vless_users + "}"),
       obj(vless_out + ws)},
      {"vmess over websocket", obj(R"({"type":"vmess","ws-path":"/ws",)" + vless_users + "}"),
       obj(vmess_out + ws)},
      {"trojan over websocket", with_cert(obj(trojan_in + R"("ws-path":"/ws"})")),
       obj(trojan_out + ws)},
      {"vless over grpc",
       obj(R"({"type":"vless","allow-insecure":true,"grpc-service-name":"svc",)" + vless_users +
           "}"),
       obj(vless_out + grpc), OnDeadline::kCloses},
      {"vmess over grpc",
       obj(R"({"type":"vmess","grpc-service-name":"svc",)" + vless_users + "}"),
       obj(vmess_out + grpc), OnDeadline::kCloses},
      {"trojan over grpc", with_cert(obj(trojan_in + R"("grpc-service-name":"svc"})")),
       obj(trojan_out + grpc), OnDeadline::kCloses},
      {"vless over xhttp stream-one",
       with_cert(obj(R"({"type":"vless","xhttp-config":{"path":"/vx"},)" + vless_users + "}")),
       obj(vless_out + R"("tls":true,"skip-cert-verify":true,"network":"xhttp",)"
                       R"("xhttp-opts":{"path":"/vx","mode":"stream-one"}})"),
       OnDeadline::kCloses},
      {"vless over xhttp packet-up",
       obj(R"({"type":"vless","allow-insecure":true,"xhttp-config":{"path":"/vx"},)" +
           vless_users + "}"),
       obj(vless_out + R"("network":"xhttp","xhttp-opts":{"path":"/vx","mode":"packet-up"}})"),
       OnDeadline::kCloses},
      {"shadowsocks over smux",
       obj(R"({"type":"shadowsocks","cipher":"aes-128-gcm","password":"pw","mux-option":{}})"),
       obj(R"({"type":"ss","cipher":"aes-128-gcm","password":"pw",)"
           R"("smux":{"enabled":true,"protocol":"smux"}})"),
       OnDeadline::kWaitsForTheSession},
  };
}

// Runs f on a fresh loop in this thread until nothing is left on the loop, for at most limit: a
// task that outlives every stream and the outbound's Close (a carrier the outbound kept open)
// fails the row instead of holding the test.
template <class F>
void RunUntilQuiet(F f, std::chrono::seconds limit) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await f();
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "the streams did not end";
  EXPECT_TRUE(io.stopped()) << "work is left on the loop after the streams and the outbound closed";
}

enum class Fault { kReset, kWriteDeadline };

struct Writer {
  bool writing = false;  // one write went through
  bool ended = false;
  Status result = Ok();  // the failed write's
};

// Writes until a write fails; the first success and the end are marked on w. Each write is
// followed by a turn of the loop (a write that the socket takes at once does not suspend), so that
// the streams and the test's own waits all run.
Task<void> WriteUntilError(net::ConnPtr c, std::shared_ptr<Writer> w) {
  const std::vector<uint8_t> chunk = net::nettest::Pattern(16 << 10);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = co_await c->Write(chunk);
    if (!r) {
      w->result = Fail(r.error());
      break;
    }
    w->writing = true;
    co_await asio::post(ex, asio::use_awaitable);
  }
  w->ended = true;
}

void WriteThroughFault(const Protocol& p, Fault fault) {
  listen::Engine engine;
  Sink sink;
  json::object in = p.inbound;
  in["name"] = "in";
  in["listen"] = "127.0.0.1";
  in["port"] = p.names_its_port ? std::to_string(testsupport::FreePort()) : "0";
  auto l = listener::BuiltinTypes()->Parse(in);
  ASSERT_TRUE(l) << l.error().Text();
  auto* base = dynamic_cast<listener::inbound::Base*>(l->get());
  ASSERT_TRUE(base);
  base->Attach(engine.Env());
  ASSERT_TRUE((*l)->Listen(engine.tunnel));
  // The first address is the stream listener's (a shadowsocks inbound lists its UDP one too).
  const std::string address = (*l)->Address();
  FaultyFront front(listen::PortOf(address.substr(0, address.find(','))));

  json::object out = p.outbound;
  out["name"] = "out";
  out["server"] = "127.0.0.1";
  out["port"] = front.Port();
  auto proxy = adapter::ParseProxy(out, adapter::testing::TestParseEnv());
  ASSERT_TRUE(proxy) << proxy.error().Text();

  std::vector<std::shared_ptr<Writer>> writers;
  RunUntilQuiet([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    constant::Metadata m;
    m.dst_ip = netip::MustParseAddr("127.0.0.1");
    m.dst_port = static_cast<uint16_t>(sink.Port());
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < kStreams; ++i) {
      auto c = co_await (*proxy)->DialContext(context::Background(), m);
      CO_ASSERT(c.has_value());
      conns.push_back(*c);
    }
    for (const auto& c : conns) {
      writers.push_back(std::make_shared<Writer>());
      runtime::Spawn(ex, WriteUntilError(c, writers.back()), "writer");
    }
    auto all = [&](auto field) {
      return [&, field] {
        for (const auto& w : writers)
          if (!((*w).*field)) return false;
        return true;
      };
    };
    EXPECT_TRUE(co_await Until(all(&Writer::writing), 30s)) << "not every stream got to write";
    if (fault == Fault::kReset) {
      front.Reset();
    } else {
      for (const auto& c : conns) (void)c->SetWriteDeadline(clock::System()->Now() + 300ms);
      front.Stall();
    }
    EXPECT_TRUE(co_await Until(all(&Writer::ended), 30s)) << "a stream kept writing";
    for (const auto& c : conns) (void)c->Close();
    (void)(*proxy)->Close();
    co_await net::nettest::Settle();
  }, 120s);
  (void)(*l)->Close();
  ASSERT_EQ(writers.size(), static_cast<size_t>(kStreams));
  for (const auto& w : writers) {
    ASSERT_TRUE(w->ended);
    if (fault == Fault::kWriteDeadline && p.deadline == OnDeadline::kFails) {
      EXPECT_TRUE(Is(w->result.error(), net::ErrDeadlineExceeded())) << w->result.error().Text();
    }
    if (fault == Fault::kWriteDeadline && p.deadline == OnDeadline::kCloses) {
      const Error& e = w->result.error();
      EXPECT_TRUE(Is(e, net::ErrClosedPipe()) || Is(e, net::ErrClosed()) ||
                  Is(e, context::Canceled()))
          << e.Text();
    }
  }
}

TEST(CarrierFault, StreamWritesEndWithAnErrorWhenTheCarrierIsReset) {
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    WriteThroughFault(p, Fault::kReset);
  }
}

TEST(CarrierFault, StreamWritesEndWithAnErrorWhenTheirWriteDeadlineFires) {
  for (const auto& p : Protocols()) {
    if (p.deadline == OnDeadline::kWaitsForTheSession) continue;
    SCOPED_TRACE(p.name);
    WriteThroughFault(p, Fault::kWriteDeadline);
  }
}

}  // namespace
}  // namespace velora::e2e::carrierfault
