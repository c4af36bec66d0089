// Every stream outbound that writes over a carrier, against our own server of its protocol with a
// front between them: streams write without pause until the front resets their carriers
// (SO_LINGER 0, as a server that is killed) or stops reading while the streams' write deadlines
// run. Each stream's writes must end with an error, and nothing may be freed twice on the way
// (this test also runs under ASan).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/parser.h"
#include "common/clock/clock.h"
#include "common/net/net_testing.h"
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

struct Protocol {
  std::string name;
  json::object inbound, outbound;
  // The stream's write deadline reaches the carrier (not so for a multiplexed stream, whose
  // session alone writes to the carrier).
  bool stream_deadline_reaches_carrier = true;
};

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
  const std::string vless_users = std::string(R"("users":[{"username":"u","uuid":")") + kUUID +
                                  R"("}])";
  return {
      {"anytls", with_cert(obj(R"({"type":"anytls","users":{"u":"pw"}})")),
       obj(R"({"type":"anytls","password":"pw","skip-cert-verify":true})"), false},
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
  };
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
  in["port"] = "0";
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
  net::nettest::RunCo([&]() -> Task<void> {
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
  });
  (void)(*l)->Close();
  ASSERT_EQ(writers.size(), static_cast<size_t>(kStreams));
  for (const auto& w : writers) {
    ASSERT_TRUE(w->ended);
    if (fault == Fault::kWriteDeadline) {
      EXPECT_TRUE(Is(w->result.error(), net::ErrDeadlineExceeded())) << w->result.error().Text();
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
    if (!p.stream_deadline_reaches_carrier) continue;
    SCOPED_TRACE(p.name);
    WriteThroughFault(p, Fault::kWriteDeadline);
  }
}

}  // namespace
}  // namespace velora::e2e::carrierfault
