#include "listener/realm/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"
#include "listener/listener.h"
#include "listener/listener_testing.h"
#include "listener/realm/inbound.h"

namespace orvane::listener::realm {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;
using net::nettest::Settle;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  bool done = false;
};

// One realm service on a manual clock, spoken to over pipes with raw HTTP/1.1.
class Fixture {
 public:
  explicit Fixture(Hysteria2RealmServer cfg = Defaults()) {
    clock_ = std::make_shared<clock::ManualClock>();
    auto s = Service::New(cfg, clock_);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    svc_ = *s;
  }
  static Hysteria2RealmServer Defaults() {
    return {.token = "realm-secret",
            .max_realms = 65536,
            .max_realms_per_ip = 4,
            .trusted_proxy_header = "X-Forwarded-For",
            .realm_name_pattern = kDefaultNamePattern};
  }

  // Sends one request (closing the connection after it) and reads the answer into out.
  Task<void> Send(std::shared_ptr<Reply> out, std::string method, std::string path,
                  std::string bearer, std::string body, std::string headers = "") {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pipe = net::Pipe(ex, clock_);
    auto client = pipe.first, server = pipe.second;
    auto http = Http(ex);
    runtime::Spawn(ex, [http, server] { return http->ServeConn(server); }, "serve");
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: realm\r\nConnection: close\r\n";
    if (!bearer.empty()) req += "Authorization: " + bearer + "\r\n";
    req += headers;
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)co_await client->Write(AsBytes(req));
    std::string wire;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      wire.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (wire.size() >= 12) out->status = std::stoi(wire.substr(9, 3));
    if (auto p = wire.find("\r\n\r\n"); p != std::string::npos) out->body = wire.substr(p + 4);
    out->done = true;
  }
  Task<Reply> Call(std::string method, std::string path, std::string bearer = "",
                   std::string body = "", std::string headers = "") {
    auto r = std::make_shared<Reply>();
    co_await Send(r, std::move(method), std::move(path), std::move(bearer), std::move(body),
                  std::move(headers));
    co_return *r;
  }
  // Starts a request whose answer comes later.
  Task<std::shared_ptr<Reply>> Start(std::string method, std::string path, std::string bearer,
                                     std::string body) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = std::make_shared<Reply>();
    runtime::Spawn(ex, Send(r, std::move(method), std::move(path), std::move(bearer),
                            std::move(body)),
                   "call");
    co_await Settle();
    co_return r;
  }

  // An event stream: what it has received so far, and whether it has ended.
  struct Stream {
    std::string text;
    bool ended = false;
  };
  Task<std::shared_ptr<Stream>> Events(std::string realm, std::string session) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pipe = net::Pipe(ex, clock_);
    auto client = pipe.first, server = pipe.second;
    auto http = Http(ex);
    runtime::Spawn(ex, [http, server] { return http->ServeConn(server); }, "serve");
    auto st = std::make_shared<Stream>();
    std::string req = "GET /v1/" + realm + "/events HTTP/1.1\r\nHost: realm\r\nAuthorization: " +
                      "Bearer " + session + "\r\nAccept: text/event-stream\r\n\r\n";
    (void)co_await client->Write(AsBytes(req));
    runtime::Spawn(
        ex,
        [client, st]() -> Task<void> {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = co_await client->Read(buf);
            if (!n) break;
            st->text.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          st->ended = true;
        },
        "stream");
    co_await Settle();
    co_return st;
  }

  // Registers realm from ip; the session token.
  Task<std::string> Register(std::string realm, std::string ip = "198.51.100.1",
                             std::string addrs = R"(["198.51.100.1:443"])") {
    auto r = co_await Call("POST", "/v1/" + realm, "Bearer realm-secret",
                           R"({"addresses":)" + addrs + "}", "X-Forwarded-For: " + ip + "\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) co_return "";
    co_return std::string(boost::json::parse(r.body).at("session_id").as_string());
  }

  void Advance(clock::Duration d) { clock_->Advance(d); }
  const ServicePtr& Svc() const { return svc_; }

 private:
  std::shared_ptr<hub::route::Server> Http(const net::Executor& ex) {
    return std::make_shared<hub::route::Server>(nullptr, svc_, clock_, [ex] { return ex; },
                                                hub::route::ServerOptions{});
  }
  std::shared_ptr<clock::ManualClock> clock_;
  ServicePtr svc_;
};

std::string Err(const char* code, const std::string& message) {
  return std::string(R"({"error":")") + code + R"(","message":")" + message + "\"}\n";
}

const std::string kNonce(32, 'a');
const std::string kObfs(64, 'b');
std::string ConnectBody(const std::string& nonce = kNonce, const std::string& obfs = kObfs) {
  return R"({"addresses":["203.0.113.9:5000"],"nonce":")" + nonce + R"(","obfs":")" + obfs +
         R"("})";
}

// Requests refused before any state changes: which check answers, with which text, in which
// order (the realm name before the credentials, the nonce segment before the session token).
TEST(RealmServer, RequestChecks) {
  struct Case {
    const char* name;
    std::string method, path, bearer, body;
    int status;
    std::string answer;  // "": not read (an answer to HEAD)
  } cases[] = {
      {"65-character name, no credentials", "POST", "/v1/" + std::string(65, 'a'), "", "{}", 400,
       Err("bad_request", "invalid realm name")},
      {"name starting with _", "POST", "/v1/_x", "Bearer realm-secret", "{}", 400,
       Err("bad_request", "invalid realm name")},
      {"lower-case scheme word", "POST", "/v1/home", "bearer realm-secret",
       R"({"addresses":["1.2.3.4:5"]})", 401, Err("invalid_token", "invalid realm token")},
      {"wrong token", "POST", "/v1/home", "Bearer realm-secreT", R"({"addresses":["1.2.3.4:5"]})",
       401, Err("invalid_token", "invalid realm token")},
      {"nine addresses", "POST", "/v1/home", "Bearer realm-secret",
       R"({"addresses":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6",)"
       R"("1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})",
       400, Err("bad_request", "too many addresses (max 8)")},
      {"host name entry", "POST", "/v1/home", "Bearer realm-secret",
       R"({"addresses":["1.1.1.1:1","example.com:443"]})", 400,
       Err("bad_request", "invalid address: example.com:443")},
      {"empty list", "POST", "/v1/home", "Bearer realm-secret", R"({"addresses":[]})", 400,
       Err("bad_request", "at least one address required")},
      {"addresses of the wrong type", "POST", "/v1/home", "Bearer realm-secret",
       R"({"addresses":"1.1.1.1:1"})", 400, Err("bad_request", "invalid json")},
      {"5000-byte object", "POST", "/v1/home", "Bearer realm-secret",
       R"({"addresses":["1.1.1.1:1"],"pad":")" + std::string(5000, 'x') + "\"}", 400,
       Err("bad_request", "invalid json")},
      {"wrong token, 5000-byte object", "POST", "/v1/home", "Bearer realm-secreT",
       R"({"addresses":["1.1.1.1:1"],"pad":")" + std::string(5000, 'x') + "\"}", 401,
       Err("invalid_token", "invalid realm token")},
      {"wrong token, 5000 bytes to connect", "POST", "/v1/home/connect", "", std::string(5000, ' '),
       401, Err("invalid_token", "invalid realm token")},
      {"unknown session, 5000 bytes to heartbeat", "POST", "/v1/home/heartbeat",
       "Bearer " + std::string(32, '0'), std::string(5000, ' '), 401,
       Err("invalid_token", "invalid session token")},
      {"unknown session, 5000 bytes to a deregistration", "DELETE", "/v1/home",
       "Bearer " + std::string(32, '0'), std::string(5000, ' '), 401,
       Err("invalid_token", "invalid session token")},
      {"5000 bytes to an unknown path", "POST", "/v1/home/other", "Bearer realm-secret",
       std::string(5000, ' '), 404, Err("not_found", "unknown path")},
      {"5000 bytes to a bad name", "POST", "/v1/-x", "", std::string(5000, ' '), 400,
       Err("bad_request", "invalid realm name")},
      {"unfinished object", "POST", "/v1/home", "Bearer realm-secret", R"({"addresses":[)", 400,
       Err("bad_request", "invalid json")},
      {"31-character nonce", "POST", "/v1/home/connect", "Bearer realm-secret",
       ConnectBody(std::string(31, 'a')), 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"nonce not hex", "POST", "/v1/home/connect", "Bearer realm-secret",
       ConnectBody(std::string(31, 'a') + "g"), 400, Err("bad_request", "nonce must be valid hex")},
      {"63-character obfs", "POST", "/v1/home/connect", "Bearer realm-secret",
       ConnectBody(kNonce, std::string(63, 'b')), 400,
       Err("bad_request", "obfs must be 64 hex characters")},
      {"connect to nobody", "POST", "/v1/home/connect", "Bearer realm-secret", ConnectBody(), 404,
       Err("realm_not_found", "realm not registered")},
      {"bad nonce segment, no credentials", "POST", "/v1/home/connects/xyz", "",
       R"({"addresses":["1.1.1.1:1"]})", 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"unknown session token", "POST", "/v1/home/heartbeat", "Bearer " + std::string(32, '0'), "",
       401, Err("invalid_token", "invalid session token")},
      {"unknown path", "GET", "/v2/home", "", "", 404, Err("not_found", "unknown path")},
      {"empty realm segment", "POST", "/v1/", "", "", 404, Err("not_found", "unknown path")},
      {"known path, other method", "GET", "/v1/home", "", "", 405,
       Err("bad_request", "method not allowed")},
      {"the event stream asked with HEAD", "HEAD", "/v1/home/events", "", "", 405, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    RunCo([&]() -> Task<void> {
      auto r = co_await f.Call(c.method, c.path, c.bearer, c.body);
      EXPECT_EQ(r.status, c.status) << c.name;
      if (!c.answer.empty()) { EXPECT_EQ(r.body, c.answer) << c.name; }
    });
  }
  // A realm server without a token authorizes nobody.
  auto cfg = Fixture::Defaults();
  cfg.token = "";
  Fixture f(cfg);
  RunCo([&]() -> Task<void> {
    auto r = co_await f.Call("POST", "/v1/home", "Bearer ", R"({"addresses":["1.2.3.4:5"]})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, Err("invalid_token", "invalid realm token"));
  });
  auto bad = Fixture::Defaults();
  bad.realm_name_pattern = "([a-z";
  auto s = Service::New(bad, std::make_shared<clock::ManualClock>());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with(R"(invalid realm name pattern "([a-z": )"))
      << s.error().Text();
}

// Registration, heartbeats and removal; the realm name is taken until its session is gone, and
// the limits count sessions per client address as the trusted header gives it.
TEST(RealmServer, RegistrationAndLimits) {
  Fixture f;
  RunCo([&]() -> Task<void> {
    auto r = co_await f.Call("POST", "/v1/home", "Bearer realm-secret",
                             R"({"addresses":["[2001:db8::1]:443","1.2.3.4:5"],"extra":1})",
                             "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) co_return;
    auto v = boost::json::parse(r.body).as_object();
    const std::string token(v.at("session_id").as_string());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r.body, R"({"session_id":")" + token + R"(","ttl":60})" "\n");
    // Taken, even for the same client.
    auto again = co_await f.Call("POST", "/v1/home", "Bearer realm-secret",
                                 R"({"addresses":["1.2.3.4:5"]})",
                                 "X-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, Err("realm_taken", "realm already registered"));
    // Heartbeats: empty body, null addresses, an empty list (refused), a session of another realm.
    for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
             {"", 200}, {R"({"addresses":null})", 200}, {R"({"addresses":[]})", 400}}) {
      auto hb = co_await f.Call("POST", "/v1/home/heartbeat", "Bearer " + token, body);
      EXPECT_EQ(hb.status, status) << body << " " << hb.body;
    }
    auto other = co_await f.Call("POST", "/v1/away/heartbeat", "Bearer " + token, "");
    EXPECT_EQ(other.status, 401);
    // Three more from 203.0.113.7 fill its four; the fifth is refused; [::ffff:192.0.2.1]:5000
    // counts as 192.0.2.1, a header that is no address as the pipe's peer.
    for (int i = 1; i <= 3; ++i) (void)co_await f.Register("r" + std::to_string(i), "203.0.113.7");
    auto fifth = co_await f.Call("POST", "/v1/r4", "Bearer realm-secret",
                                 R"({"addresses":["1.2.3.4:5"]})",
                                 "X-Forwarded-For: 203.0.113.7:999\r\n");
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(fifth.body, Err("ip_limit_reached", "per-ip realm limit reached"));
    for (int i = 0; i < 4; ++i) {
      (void)co_await f.Register("m" + std::to_string(i), "[::ffff:192.0.2.1]:5000");
    }
    auto mapped = co_await f.Call("POST", "/v1/m4", "Bearer realm-secret",
                                  R"({"addresses":["1.2.3.4:5"]})",
                                  "X-Forwarded-For: 192.0.2.1\r\n");
    EXPECT_EQ(mapped.status, 429);
    auto junk = co_await f.Call("POST", "/v1/j", "Bearer realm-secret",
                                R"({"addresses":["1.2.3.4:5"]})", "X-Forwarded-For: nonsense\r\n");
    EXPECT_EQ(junk.status, 200);
    // One deregistration frees a place and the name.
    auto del = co_await f.Call("DELETE", "/v1/home", "Bearer " + token);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
    EXPECT_EQ((co_await f.Call("DELETE", "/v1/home", "Bearer " + token)).status, 401);
    (void)co_await f.Register("r4", "203.0.113.7");
    (void)co_await f.Register("home", "198.51.100.2");
    EXPECT_EQ(f.Svc()->Sessions(), 10u);
  });

  auto cfg = Fixture::Defaults();
  cfg.max_realms = 2;
  Fixture g(cfg);
  RunCo([&]() -> Task<void> {
    (void)co_await g.Register("a", "192.0.2.10");
    (void)co_await g.Register("b", "192.0.2.11");
    auto r = co_await g.Call("POST", "/v1/c", "Bearer realm-secret", R"({"addresses":["1.2.3.4:5"]})",
                             "X-Forwarded-For: 192.0.2.12\r\n");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, Err("realm_limit_reached", "global realm limit reached"));
  });
}

// Expiry on the engine's clock: a heartbeat extends the session; 60 s without one and its token,
// connects and event stream are gone, while the name stays taken until the reaper runs.
TEST(RealmServer, SessionsExpireOnTheClock) {
  Fixture f;
  RunCo([&]() -> Task<void> {
    auto token = co_await f.Register("home");
    auto stream = co_await f.Events("home", token);
    f.Advance(59s);
    EXPECT_EQ((co_await f.Call("POST", "/v1/home/heartbeat", "Bearer " + token, "")).status, 200);
    f.Advance(59s);  // 118 s after registering, 59 s after the heartbeat
    EXPECT_EQ(f.Svc()->Reap(), 0u);
    EXPECT_EQ((co_await f.Call("POST", "/v1/home/heartbeat", "Bearer " + token, "")).status, 200);
    f.Advance(61s);
    co_await Settle();
    EXPECT_EQ((co_await f.Call("POST", "/v1/home/heartbeat", "Bearer " + token, "")).status, 401);
    auto c = co_await f.Call("POST", "/v1/home/connect", "Bearer realm-secret", ConnectBody());
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(c.body, Err("realm_not_found", "realm not registered"));
    auto taken = co_await f.Call("POST", "/v1/home", "Bearer realm-secret",
                                 R"({"addresses":["1.2.3.4:5"]})");
    EXPECT_EQ(taken.status, 409);
    EXPECT_FALSE(stream->ended);
    EXPECT_EQ(f.Svc()->Reap(), 1u);
    co_await Settle();
    EXPECT_TRUE(stream->ended);
    EXPECT_EQ(f.Svc()->Sessions(), 0u);
    (void)co_await f.Register("home");
    f.Svc()->Shutdown();
    co_await Settle();
  });
}

// The rendezvous: a connect becomes a punch event on the server's stream; the server's answer
// goes back with its fresh addresses; without an answer the registered addresses come after 10 s;
// a deregistration while a connect waits answers 404 and ends the stream.
TEST(RealmServer, ConnectMeetsTheRegisteredServer) {
  Fixture f;
  RunCo([&]() -> Task<void> {
    auto token = co_await f.Register("home", "198.51.100.1", R"(["198.51.100.1:443"])");
    auto stream = co_await f.Events("home", token);
    EXPECT_NE(stream->text.find("HTTP/1.1 200"), std::string::npos) << stream->text;
    EXPECT_NE(stream->text.find("Content-Type: text/event-stream"), std::string::npos);
    {
      // The head names the connection once.
      const std::string head = stream->text.substr(0, stream->text.find("\r\n\r\n"));
      size_t named = 0;
      for (size_t at = head.find("\r\nConnection:"); at != std::string::npos;
           at = head.find("\r\nConnection:", at + 1)) {
        ++named;
      }
      EXPECT_EQ(named, 1u) << head;
      EXPECT_NE(head.find("\r\nConnection: keep-alive"), std::string::npos) << head;
    }
    auto waiting = co_await f.Start("POST", "/v1/home/connect", "Bearer realm-secret",
                                    ConnectBody());
    EXPECT_FALSE(waiting->done);
    const std::string punch = "event: punch\ndata: {\"addresses\":[\"203.0.113.9:5000\"],\"nonce\":\"" +
                              kNonce + "\",\"obfs\":\"" + kObfs + "\"}\n\n";
    EXPECT_NE(stream->text.find(punch), std::string::npos) << stream->text;
    auto answer = co_await f.Call("POST", "/v1/home/connects/" + kNonce, "Bearer " + token,
                                  R"({"addresses":["198.51.100.1:8443"]})");
    EXPECT_EQ(answer.status, 204);
    co_await Settle();
    EXPECT_TRUE(waiting->done);
    EXPECT_EQ(waiting->status, 200);
    EXPECT_EQ(waiting->body, R"({"addresses":["198.51.100.1:8443"],"nonce":")" + kNonce +
                                 R"(","obfs":")" + kObfs + "\"}\n");

    // No answer: the registered addresses after 10 s; a late answer finds no attempt.
    const std::string n2(32, 'C');
    auto late = co_await f.Start("POST", "/v1/home/connect", "Bearer realm-secret",
                                 ConnectBody(n2));
    f.Advance(9s);
    co_await Settle();
    EXPECT_FALSE(late->done);
    f.Advance(1s);
    co_await Settle();
    EXPECT_TRUE(late->done);
    EXPECT_EQ(late->body, R"({"addresses":["198.51.100.1:443"],"nonce":")" + n2 + R"(","obfs":")" +
                              kObfs + "\"}\n");
    auto gone = co_await f.Call("POST", "/v1/home/connects/" + n2, "Bearer " + token,
                                R"({"addresses":["198.51.100.1:8443"]})");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, Err("attempt_not_found", "no pending attempt for nonce"));

    auto cut = co_await f.Start("POST", "/v1/home/connect", "Bearer realm-secret", ConnectBody());
    EXPECT_EQ((co_await f.Call("DELETE", "/v1/home", "Bearer " + token)).status, 204);
    co_await Settle();
    EXPECT_TRUE(cut->done);
    EXPECT_EQ(cut->status, 404);
    EXPECT_EQ(cut->body, Err("realm_not_found", "realm not registered"));
    EXPECT_TRUE(stream->ended);
  });
}

// The bounds of one session: 16 waiting connects, a 17th refused (the attempt limit first); 16
// unread punches fill the event queue; heartbeat acknowledgements nobody reads take no place in
// it, and a newer event stream takes the punches from an older one, which ends.
TEST(RealmServer, QueueBoundsAndTheCurrentStream) {
  Fixture f;
  RunCo([&]() -> Task<void> {
    auto token = co_await f.Register("home");
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ((co_await f.Call("POST", "/v1/home/heartbeat", "Bearer " + token, "")).status, 200);
    }
    std::vector<std::shared_ptr<Reply>> waiting;
    for (int i = 0; i < 16; ++i) {
      char nonce[33];
      std::snprintf(nonce, sizeof nonce, "%032x", i);
      waiting.push_back(co_await f.Start("POST", "/v1/home/connect", "Bearer realm-secret",
                                         ConnectBody(nonce)));
    }
    for (const auto& w : waiting) EXPECT_FALSE(w->done);
    auto seventeenth = co_await f.Call("POST", "/v1/home/connect", "Bearer realm-secret",
                                       ConnectBody(std::string(32, 'f')));
    EXPECT_EQ(seventeenth.status, 503);
    EXPECT_EQ(seventeenth.body, Err("rate_limited", "too many in-flight connect attempts"));
    f.Advance(10s);
    co_await Settle();
    for (const auto& w : waiting) EXPECT_EQ(w->status, 200);
    // The 16 punches wait unread; the queue is full.
    auto full = co_await f.Call("POST", "/v1/home/connect", "Bearer realm-secret",
                                ConnectBody(std::string(32, 'e')));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, Err("rate_limited", "server event buffer full"));

    // A stream gets the queued punches and no acknowledgement of the unread heartbeats.
    auto first = co_await f.Events("home", token);
    EXPECT_NE(first->text.find("event: punch"), std::string::npos);
    EXPECT_EQ(first->text.find("heartbeat_ack"), std::string::npos);
    // While a stream reads, a heartbeat is acknowledged on it.
    EXPECT_EQ((co_await f.Call("POST", "/v1/home/heartbeat", "Bearer " + token, "")).status, 200);
    co_await Settle();
    EXPECT_NE(first->text.find("event: heartbeat_ack\ndata: {\"ttl\":60}\n\n"), std::string::npos);
    // A second stream replaces the first; the next punch goes to it alone.
    auto second = co_await f.Events("home", token);
    co_await Settle();
    EXPECT_TRUE(first->ended);
    const size_t before = first->text.size();
    auto next = co_await f.Start("POST", "/v1/home/connect", "Bearer realm-secret",
                                 ConnectBody(std::string(32, 'd')));
    EXPECT_NE(second->text.find(std::string(32, 'd')), std::string::npos) << second->text;
    EXPECT_EQ(first->text.size(), before);
    f.Svc()->Shutdown();
    co_await Settle();
    EXPECT_TRUE(next->done);
    EXPECT_TRUE(second->ended);
  });
}

// One blocking HTTP/1.1 exchange with a listener on loopback; the whole answer.
std::string Exchange(const net::NetAddrPtr& at, const std::string& request) {
  auto ap = at->GetAddrPort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ap->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)::send(fd, request.data(), request.size(), 0);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// The listener: one socket per listen address, the reaper on the engine's clock, and Close that
// ends every session.
TEST(RealmListener, ReaperOnTheEnginesClockAndClose) {
  runtime::WorkerPool workers{1};
  auto clock = std::make_shared<clock::ManualClock>();
  Env env{.workers = &workers, .clock = clock};
  adapter::inbound::ListenConfig lc(nullptr, clock);
  auto cfg = Fixture::Defaults();
  cfg.listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = Listener::New(env, lc, cfg, std::make_shared<testing::RecordingTunnel>(), {});
  ASSERT_TRUE(l) << l.error().Text();
  const auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  const std::string body = R"({"addresses":["192.0.2.1:443"]})";
  auto reg = [&](const std::string& realm, const net::NetAddrPtr& at) {
    return Exchange(at, "POST /v1/" + realm +
                            " HTTP/1.1\r\nAuthorization: Bearer realm-secret\r\nConnection: "
                            "close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_NE(reg("home", addrs[0]).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(reg("home", addrs[1]).find("HTTP/1.1 409"), std::string::npos) << "one state";
  EXPECT_EQ((*l)->Api()->Sessions(), 1u);
  // The reaper is the clock's one sleeper: once it sleeps again after an advance, it has run
  // every tick that came due.
  const auto reaper_caught_up = [&] {
    return testsupport::WaitUntil([&] { return clock->Sleepers() == 1; });
  };
  ASSERT_TRUE(reaper_caught_up());
  clock->Advance(59s);
  ASSERT_TRUE(reaper_caught_up());
  EXPECT_EQ((*l)->Api()->Sessions(), 1u);
  clock->Advance(2s);
  ASSERT_TRUE(reaper_caught_up());
  EXPECT_EQ((*l)->Api()->Sessions(), 0u) << "the reaper did not run on the engine's clock";
  EXPECT_NE(reg("home", addrs[1]).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ((*l)->Api()->Sessions(), 0u);
  EXPECT_FALSE(testing::AcceptsOnLoopback(addrs[0]->GetAddrPort()->port()));
  EXPECT_TRUE((*l)->Close());

  auto bad = cfg;
  bad.realm_name_pattern = "(";
  auto refused = Listener::New(env, lc, bad, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(R"(invalid realm name pattern "(": )"));
}

// The `hysteria2-realm` entry: its presets, a preset the entry replaces, the required token, and
// an option change that makes the running server restart.
TEST(RealmInbound, PresetsRequiredTokenAndEqual) {
  auto parse = [](std::string_view json) {
    return BuiltinTypes()->Parse(boost::json::parse(json).as_object());
  };
  auto r = parse(R"({"name":"rv","type":"hysteria2-realm","listen":"127.0.0.1","port":7000,"token":"t"})");
  ASSERT_TRUE(r) << r.error().Text();
  auto cfg = std::dynamic_pointer_cast<inbound::Config<Hysteria2RealmServerOption>>((*r)->Config());
  ASSERT_TRUE(cfg);
  const auto& o = cfg->Get();
  EXPECT_EQ(o.max_realms, 65536);
  EXPECT_EQ(o.max_realms_per_ip, 4);
  EXPECT_EQ(o.realm_name_pattern, kDefaultNamePattern);
  EXPECT_EQ(o.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(BuildServer(o, "127.0.0.1:7000").String(),
            R"({"enable":true,"listen":"127.0.0.1:7000","token":"t","max-realms":65536,)"
            R"("max-realms-per-ip":4,"realm-name-pattern":"^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$",)"
            R"("certificate":"","private-key":"","alpn":["h2","http/1.1"]})");
  EXPECT_EQ((*r)->Address(), "") << "nothing opened before Listen";

  auto kept = parse(R"({"name":"rv","type":"hysteria2-realm","port":7000,"token":"t","max-realms-per-ip":2})");
  ASSERT_TRUE(kept);
  auto k = std::dynamic_pointer_cast<inbound::Config<Hysteria2RealmServerOption>>((*kept)->Config());
  EXPECT_EQ(k->Get().max_realms_per_ip, 2);
  EXPECT_EQ(k->Get().max_realms, 65536);

  auto no_token = parse(R"({"name":"rv","type":"hysteria2-realm","port":7000})");
  ASSERT_FALSE(no_token);
  EXPECT_NE(no_token.error().Text().find("has unset fields: token"), std::string::npos)
      << no_token.error().Text();

  auto other = parse(R"({"name":"rv","type":"hysteria2-realm","listen":"127.0.0.1","port":7000,"token":"t","max-realms":5})");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*r)->Config()->Equal(*(*other)->Config()));
  auto same = parse(R"({"name":"rv","type":"hysteria2-realm","listen":"127.0.0.1","port":7000,"token":"t"})");
  EXPECT_TRUE((*r)->Config()->Equal(*(*same)->Config()));
}

TEST(RealmServer, RecordText) {
  Hysteria2RealmServer r{.enable = true, .listen = "127.0.0.1:0", .token = "t"};
  EXPECT_EQ(r.String(),
            R"({"enable":true,"listen":"127.0.0.1:0","token":"t","certificate":"","private-key":""})");
  r.max_realms = 5;
  r.alpn = {"h2"};
  EXPECT_EQ(r.String(), R"({"enable":true,"listen":"127.0.0.1:0","token":"t","max-realms":5,)"
                        R"("certificate":"","private-key":"","alpn":["h2"]})");
}

}  // namespace
}  // namespace orvane::listener::realm
