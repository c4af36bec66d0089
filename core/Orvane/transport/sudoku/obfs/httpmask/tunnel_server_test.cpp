#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

#include <gtest/gtest.h>

#include "common/async/async.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "transport/sudoku/obfs/httpmask/halfpipe.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::transport::sudoku::httpmask {
namespace {

namespace asio = boost::asio;
using net::Task;

// What a started tunnel does: by default it echoes what it reads until end of stream, then
// half-closes.
Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!(co_await c->Write(std::span<const uint8_t>(buf).first(*r)))) co_return;
  }
  co_await net::wrap::CloseWrite(c);
}

// A tunnel server on a loopback port, its io_context on a thread of its own, on a manual clock.
class ServerFixture {
 public:
  explicit ServerFixture(TunnelServerOptions o)
      : clock_(std::make_shared<clock::ManualClock>(clock::System()->WallNow())) {  // tokens compare wall times
    o.clock = clock_;
    server_ = TunnelServer::New(std::move(o));
    auto l = net::TCPListener::Listen(io_.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), clock_);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = listener_->AddrPort().port();
    runtime::Spawn(io_.get_executor(), Accept(), "test task");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerFixture() {
    asio::post(io_, [this] { (void)listener_->Close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  clock::ManualClock& clock() { return *clock_; }
  TunnelServer& server() { return *server_; }

  // What runs on each tunnel; set from the test's thread, so under mu.
  void SetOnTunnel(std::function<Task<void>(net::ConnPtr)> f) {
    std::lock_guard lk(mu);
    on_tunnel_ = std::move(f);
  }
  std::vector<std::vector<uint8_t>> passed;  // replayed bytes of pass-through connections
  std::vector<bool> passed_rejected;
  std::mutex mu;

 private:
  std::function<Task<void>(net::ConnPtr)> on_tunnel_ = Echo;
  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener_->Accept(io_.get_executor());
      if (!c) co_return;
      runtime::Spawn(io_.get_executor(), Handle(*c), "test task");
    }
  }
  Task<void> Handle(net::ConnPtr c) {
    auto out = co_await server_->HandleConn(c);
    if (out.result == HandleResult::kStartTunnel) {
      std::function<Task<void>(net::ConnPtr)> run;
      {
        std::lock_guard lk(mu);
        run = on_tunnel_;
      }
      runtime::Spawn(io_.get_executor(), run(out.conn), "test task");
    } else if (out.result == HandleResult::kPassThrough) {
      auto pre = std::dynamic_pointer_cast<PreBufferedConn>(out.conn);
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(4096);
      // What the handshake or fallback would see: the replay, then the rest of the stream.
      (void)out.conn->SetReadDeadline(clock_->Now() + std::chrono::seconds(1000));
      size_t want = pre->GetBufferedAndRecorded().size();
      while (got.size() < want) {
        auto r = co_await out.conn->Read(buf);
        if (!r) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      {
        std::lock_guard lk(mu);
        passed.push_back(got);
        passed_rejected.push_back(pre->IsHTTPMaskRejected());
      }
      const std::string ans = "HTTP/1.1 299 Passed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)co_await out.conn->Write({reinterpret_cast<const uint8_t*>(ans.data()), ans.size()});
      (void)out.conn->Close();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<TunnelServer> server_;
  std::unique_ptr<net::TCPListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// curl with the raw response (head and body framing as sent).
std::string Curl(const std::string& args) {
  return Run("curl -s -i --raw --max-time 20 " + args + " 2>/dev/null");
}
std::string CurlCode(const std::string& args) {
  return Run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + args + " 2>/dev/null");
}

// A file holding body, for curl's --data-binary @file.
std::string BodyFile(const std::string& name, const std::string& body) {
  const std::string path = ::testing::TempDir() + "/sudoku_" + name;
  FILE* fp = fopen(path.c_str(), "wb");
  fwrite(body.data(), 1, body.size(), fp);
  fclose(fp);
  return path;
}

// A tunnel side that takes everything it is sent.
Task<void> Drain(net::ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  while (co_await c->Read(buf)) {
  }
}

std::string TokenFrom(const std::string& response) {
  std::smatch m;
  static const std::regex re("token=([A-Za-z0-9_-]{22})$");
  if (!std::regex_search(response, m, re)) return "";
  return m[1].str();
}

TEST(TunnelServerCurl, ByteExactResponses) {
  TunnelServerOptions o;
  o.mode = "stream";
  ServerFixture f(o);
  // The tunnel side says hello and ends its sending direction.
  std::promise<std::string> uploaded;
  auto up = uploaded.get_future();
  f.SetOnTunnel([&uploaded](net::ConnPtr c) -> Task<void> {
    auto got = co_await net::nettest::ReadFull(*c, 11);
    uploaded.set_value(got ? std::string(got->begin(), got->end()) : "");
    const std::string hello = "hello";
    (void)co_await c->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    co_await net::wrap::CloseWrite(c);
  });
  const std::string h = " -H 'X-Sudoku-Tunnel: stream' ";
  EXPECT_EQ(Curl("-H 'X-Sudoku-Tunnel: poll' " + f.base() + "/session"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");

  const std::string auth = Curl(h + f.base() + "/session");
  const std::string token = TokenFrom(auth);
  ASSERT_EQ(token.size(), 22u) << auth;
  EXPECT_EQ(auth,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
            "Pragma: no-cache\r\nContent-Length: 28\r\nConnection: close\r\n\r\ntoken=" + token);
  EXPECT_TRUE(f.server().SessionHas(token));

  // The upload arrives at the tunnel side; its answer is the simple 200.
  EXPECT_EQ(Curl(h + "--data-binary 'hello world' '" + f.base() + "/api/v1/upload?token=" + token + "'"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  ASSERT_EQ(up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(up.get(), "hello world");

  // The download carries the tunnel's bytes as one chunk, then the end-of-stream trailer.
  EXPECT_EQ(Curl(h + "'" + f.base() + "/stream?token=" + token + "'"),
            std::string(kSessionPullResponseHeader) + "5\r\nhello\r\n0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n");
  // After the client's fin as well, the session is gone.
  EXPECT_EQ(CurlCode(h + "-X POST '" + f.base() + "/api/v1/upload?token=" + token + "&fin=1'"), "200");
  EXPECT_FALSE(f.server().SessionHas(token));
  EXPECT_EQ(CurlCode(h + "--data-binary x '" + f.base() + "/api/v1/upload?token=" + token + "'"), "403");
}

TEST(TunnelServerCurl, StatusMatrix) {
  TunnelServerOptions o;
  o.mode = "auto";
  o.path_root = "/edge";
  o.auth_key = "matrix key";
  ServerFixture f(o);
  f.SetOnTunnel(Drain);
  auto a = TunnelAuth::New("matrix key", std::chrono::seconds(0));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(f.clock().WallNow().time_since_epoch()).count();
  auto hdr = [&](const char* mode, const char* method, const char* path) {
    return std::string(" -H 'X-Sudoku-Tunnel: ") + mode + "' -H 'Authorization: Bearer " +
           a->Token(mode, method, path, now) + "' ";
  };
  const std::string root = f.base() + "/edge";
  const std::string stream_token = TokenFrom(Curl(hdr("stream", "GET", "/session") + root + "/session"));
  const std::string poll_token = TokenFrom(Curl(hdr("poll", "GET", "/session") + root + "/session"));
  ASSERT_FALSE(stream_token.empty());
  ASSERT_FALSE(poll_token.empty());
  const std::string up_s = hdr("stream", "POST", "/api/v1/upload");
  const std::string up_p = hdr("poll", "POST", "/api/v1/upload");
  const std::string big_file = BodyFile("big", std::string(1048577, 'x'));
  const std::string bad_lines = BodyFile("bad_lines", "aGk=\n%%%\n");
  const std::string ws_up =
      " -H 'Upgrade: websocket' -H 'Connection: keep-alive, Upgrade' -H 'Sec-WebSocket-Version: 13'"
      " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  const std::string good_lines = BodyFile("good_lines", "YWJj\n\n  \nZGVm\n");
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"session outside the root", hdr("stream", "GET", "/session") + f.base() + "/session", "404"},
      {"bare root", hdr("stream", "GET", "/session") + root, "404"},
      {"wrong credential path", hdr("stream", "GET", "/stream") + root + "/session", "404"},
      {"ws without the upgrade headers", hdr("ws", "GET", "/ws") + root + "/ws", "400"},
      {"ws upgrade outside the root", hdr("ws", "GET", "/ws") + ws_up + f.base() + "/ws", "404"},
      {"ws upgrade on a longer path", hdr("ws", "GET", "/ws") + ws_up + root + "/wss", "404"},
      {"ws upgrade without a token", " -H 'X-Sudoku-Tunnel: ws' " + ws_up + root + "/ws", "404"},
      {"ws upgrade signed for another path", hdr("ws", "GET", "/session") + ws_up + root + "/ws", "404"},
      {"ws upgrade by POST", hdr("ws", "POST", "/ws") + ws_up + "-X POST " + root + "/ws", "400"},
      {"ws upgrade with bad early data", hdr("ws", "GET", "/ws") + ws_up + "'" + root + "/ws?ed=a+b'", "400"},
      {"ws upgrade, token in the query", " -m 2 -H 'X-Sudoku-Tunnel: ws' " + ws_up + "'" + root + "/ws?auth=" +
           a->Token("ws", "GET", "/ws", now) + "'", "101"},
      {"unknown word", " -H 'X-Sudoku-Tunnel: streamx' " + root + "/session", "404"},
      {"bad early data", hdr("stream", "GET", "/session") + "'" + root + "/session?ed=a+b'", "400"},
      {"unknown token upload", up_s + "--data-binary x '" + root + "/api/v1/upload?token=nope'", "403"},
      {"unknown token download", hdr("stream", "GET", "/stream") + "'" + root + "/stream?token=nope'", "403"},
      {"GET on the upload path", hdr("stream", "GET", "/api/v1/upload") + "'" + root + "/api/v1/upload?token=" + stream_token + "'", "400"},
      {"close of an unknown token", up_s + "-X POST '" + root + "/api/v1/upload?token=nope&close=1'", "200"},
      {"poll POST without token", up_p + "--data-binary x '" + root + "/api/v1/upload'", "400"},
      {"poll upload bad line", up_p + "--data-binary @" + bad_lines + " '" + root + "/api/v1/upload?token=" + poll_token + "'", "400"},
      {"stream upload over 1 MiB", up_s + "--data-binary @" + big_file + " '" + root + "/api/v1/upload?token=" + stream_token + "'", "413"},
      {"poll upload over 1 MiB", up_p + "--data-binary @" + big_file + " '" + root + "/api/v1/upload?token=" + poll_token + "'", "413"},
      {"stream upload", up_s + "--data-binary abc '" + root + "/api/v1/upload?token=" + stream_token + "'", "200"},
      {"poll upload", up_p + "--data-binary @" + good_lines + " '" + root + "/api/v1/upload?token=" + poll_token + "'", "200"},
      {"PUT", up_s + "-X PUT '" + root + "/api/v1/upload?token=" + stream_token + "'", "404"},
  };
  for (const auto& c : cases) EXPECT_EQ(CurlCode(c.args), c.want) << c.name;
  // No tunnel word and no credential: handed back unrejected with the whole request replayed.
  EXPECT_EQ(CurlCode(f.base() + "/"), "299");
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.passed.size(), 1u);
    EXPECT_EQ(std::string(f.passed[0].begin(), f.passed[0].begin() + 16), "GET / HTTP/1.1\r\n");
    EXPECT_FALSE(f.passed_rejected[0]);
  }
  // The credential alone selects the form.
  const std::string plain = " -H 'Authorization: " + a->Token("poll", "GET", "/session", now) + "' ";
  EXPECT_FALSE(TokenFrom(Curl(plain + root + "/session")).empty());
}

TEST(TunnelServerCurl, RejectedPassThroughWithFallback) {
  TunnelServerOptions o;
  o.mode = "poll";
  o.pass_through_on_reject = true;
  ServerFixture f(o);
  EXPECT_EQ(CurlCode(" -H 'X-Sudoku-Tunnel: stream' " + f.base() + "/session"), "299");
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.passed.size(), 1u);
  EXPECT_TRUE(f.passed_rejected[0]);
  const std::string replay(f.passed[0].begin(), f.passed[0].end());
  EXPECT_EQ(replay.rfind("GET /session HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(replay.find("X-Sudoku-Tunnel: stream\r\n"), std::string::npos);
  EXPECT_TRUE(replay.ends_with("\r\n\r\n"));
}

// Session lifetime on the manual clock: idle for the whole lifetime ends a session, a request
// before that keeps it; a download with no tunnel data ends after the pull wait; an upload the
// tunnel side does not take within 30 s gets 410 and ends the session.
TEST(TunnelServerSessions, LimitsOnManualClock) {
  TunnelServerOptions o;
  o.mode = "poll";
  ServerFixture f(o);
  f.SetOnTunnel([](net::ConnPtr c) -> Task<void> { co_return; });  // the tunnel side never reads
  const std::string h = " -H 'X-Sudoku-Tunnel: poll' ";
  const std::string t1 = TokenFrom(Curl(h + f.base() + "/session"));
  const std::string t2 = TokenFrom(Curl(h + f.base() + "/session"));
  ASSERT_FALSE(t1.empty());
  ASSERT_NE(t1, t2);
  EXPECT_EQ(f.server().SessionCount(), 2u);

  // A wait of the server falls due `in` from now: a session's reaper, a download's wait for
  // tunnel data, an upload's write to the tunnel side. Each step waits for the waits it moves the
  // clock over, and for what the step's end leaves waiting.
  auto waits = [&](clock::Duration in, size_t n = 1) {
    return testsupport::WaitUntil([&] {
      const auto p = f.clock().Pending();
      return static_cast<size_t>(std::count(p.begin(), p.end(), f.clock().Now() + in)) >= n;
    });
  };
  ASSERT_TRUE(waits(std::chrono::seconds(120), 2)) << "the sessions' reapers";
  f.clock().Advance(std::chrono::seconds(119));
  // A download keeps t1 alive; with no tunnel data it ends after 10 s with a "\n" chunk.
  auto pull = std::async(std::launch::async, [&] { return Curl(h + "'" + f.base() + "/stream?token=" + t1 + "'"); });
  ASSERT_TRUE(waits(std::chrono::seconds(10))) << "the download's wait";
  f.clock().Advance(std::chrono::seconds(1));  // t2 idle for 120 s
  // t2's reaper has ended its session; t1's waits out the rest of t1's lifetime.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !f.server().SessionHas(t2); }));
  ASSERT_TRUE(waits(std::chrono::seconds(119))) << "t1's reaper";
  EXPECT_TRUE(f.server().SessionHas(t1));
  f.clock().Advance(std::chrono::seconds(9));
  ASSERT_EQ(pull.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pull.get(), std::string(kSessionPullResponseHeader) + "1\r\n\n\r\n0\r\n\r\n");

  auto push = std::async(std::launch::async, [&] {
    return CurlCode(h + "--data-binary @" + BodyFile("one_line", "aGk=\n") + " '" + f.base() + "/api/v1/upload?token=" + t1 + "'");
  });
  ASSERT_TRUE(waits(std::chrono::seconds(30))) << "the upload's write";
  f.clock().Advance(std::chrono::seconds(30));
  ASSERT_EQ(push.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(push.get(), "410");
  EXPECT_FALSE(f.server().SessionHas(t1));
}

TEST(TunnelServerParts, HeaderReaderAndSniffing) {
  net::nettest::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    TunnelServerOptions o;
    o.mode = "stream";
    o.clock = clk;
    auto s = TunnelServer::New(o);
    struct Case {
      std::string in;
      HandleResult want;
      std::string replay;  // expected replay prefix
    } cases[] = {
        {"GE", HandleResult::kPassThrough, "GE"},
        {"\x16\x03\x01\x02\x00", HandleResult::kPassThrough, "\x16\x03\x01\x02"},
        {"GET /\r\nHost: a\r\n\r\n", HandleResult::kPassThrough, "GET /\r\nHost: a\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", HandleResult::kPassThrough, "GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"},
    };
    for (const auto& c : cases) {
      auto [a, b] = net::Pipe(ex, clk, 1 << 20);
      CO_ASSERT((co_await a->Write({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()})).has_value());
      (void)a->Close();
      auto out = co_await s->HandleConn(b);
      EXPECT_EQ(out.result, c.want) << c.in;
      auto pre = std::dynamic_pointer_cast<PreBufferedConn>(out.conn);
      CO_ASSERT(pre != nullptr);
      const auto rec = pre->GetBufferedAndRecorded();
      EXPECT_EQ(std::string(rec.begin(), rec.end()), c.replay);
    }
    // A header of 40,000 bytes: handed back unrejected.
    {
      std::string big = "GET / HTTP/1.1\r\n";
      while (big.size() < 40000) big += "X-Fill: " + std::string(1000, 'a') + "\r\n";
      big += "\r\n";
      auto [a, b] = net::Pipe(ex, clk, 1 << 20);
      CO_ASSERT((co_await a->Write({reinterpret_cast<const uint8_t*>(big.data()), big.size()})).has_value());
      auto out = co_await s->HandleConn(b);
      EXPECT_EQ(out.result, HandleResult::kPassThrough);
      auto pre = std::dynamic_pointer_cast<PreBufferedConn>(out.conn);
      const auto rec = pre->GetBufferedAndRecorded();
      EXPECT_GE(rec.size(), 32768u - 1010);
      EXPECT_EQ(std::string(rec.begin(), rec.begin() + 100), big.substr(0, 100));
      EXPECT_FALSE(pre->IsHTTPMaskRejected());
    }
  });
}

TEST(HalfPipeTest, HandOverAndHalfClose) {
  net::nettest::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto [a, b] = NewHalfPipe(ex, clk);
    bool written = false;
    asio::co_spawn(ex, [](net::ConnPtr a, bool* written) -> Task<void> {
      const auto d = net::nettest::Pattern(10);
      auto w = co_await a->Write(d);
      EXPECT_TRUE(w.has_value() && *w == 10);
      *written = true;
    }(a, &written), asio::detached);
    uint8_t buf[4];
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) {
      co_await net::nettest::Settle();
      EXPECT_FALSE(written);
      auto r = co_await b->Read(buf);
      CO_ASSERT(r.has_value());
      sizes.push_back(*r);
    }
    co_await net::nettest::Settle();
    EXPECT_TRUE(written);
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    co_await net::wrap::CloseWrite(a);
    auto eof = co_await b->Read(buf);
    CO_ASSERT(!eof.has_value());
    EXPECT_TRUE(Is(eof.error(), net::ErrEOF()));
    // b can still send to a.
    asio::co_spawn(ex, [](net::ConnPtr b) -> Task<void> {
      const auto d = net::nettest::Pattern(3);
      (void)co_await b->Write(d);
    }(b), asio::detached);
    auto back = co_await a->Read(buf);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, 3u);
    CO_ASSERT((std::dynamic_pointer_cast<ReadCloser>(a) != nullptr));
    (void)std::dynamic_pointer_cast<ReadCloser>(a)->CloseRead();
    const auto one = net::nettest::Pattern(1);
    auto wr = co_await b->Write(one);
    CO_ASSERT(!wr.has_value());
    EXPECT_EQ(wr.error().Text(), "io: read/write on closed pipe");
    // A read deadline that passes ends a blocked read with a timeout.
    auto [c, d] = NewHalfPipe(ex, clk);
    (void)d->SetReadDeadline(clk->Now() + std::chrono::seconds(2));
    asio::co_spawn(ex, [](std::shared_ptr<clock::ManualClock> clk) -> Task<void> {
      co_await net::nettest::Settle();
      clk->Advance(std::chrono::seconds(3));
    }(clk), asio::detached);
    auto to = co_await d->Read(buf);
    CO_ASSERT(!to.has_value());
    EXPECT_TRUE(to.error().Timeout());
    (void)d->SetReadDeadline({});
    (void)c;
  });
}


// Our client against our server: bytes both ways, then the client's half-close comes back as
// the end of the echoed stream.
// client: when given, the tunnel is dialled through it instead of the package function.
Task<void> RoundTrip(std::string mode, uint16_t port, std::string path_root, std::string key, std::string* error,
                     std::string multiplex = "", TunnelClient* client = nullptr) {
  TunnelDialOptions o;
  o.mode = mode;
  o.clock = clock::System();
  o.multiplex = multiplex;
  o.path_root = path_root;
  o.auth_key = key;
  o.dial_context = [](const context::Context& ctx, std::string, std::string addr) -> Task<Result<net::ConnPtr>> {
    co_return co_await net::DialTCP(ctx, netip::MustParseAddrPort(addr));
  };
  const std::string server = "127.0.0.1:" + std::to_string(port);
  Result<net::ConnPtr> c = Fail(Error::New("not dialled"));
  if (client) {
    c = co_await client->DialTunnel(context::Background(), o);
  } else {
    c = co_await DialTunnel(context::Background(), server, o);
  }
  if (!c) {
    *error = c.error().Text();
    co_return;
  }
  const auto sent = net::nettest::Pattern(300000, 9);
  for (size_t at = 0; at < sent.size(); at += 70000) {
    auto w = co_await (*c)->Write(std::span<const uint8_t>(sent).subspan(at, std::min<size_t>(70000, sent.size() - at)));
    if (!w) {
      *error = "write: " + w.error().Text();
      co_return;
    }
  }
  auto got = co_await net::nettest::ReadFull(**c, sent.size());
  if (!got || *got != sent) {
    *error = got ? "echo differs" : "read: " + got.error().Text();
    co_return;
  }
  // Download and upload have answered; with multiplexing "on" a prepared connection also waits.
  auto waiter = net::FindCapability<HTTPMaskReadyWaiter>(*c);
  if (!waiter) {
    *error = "no readiness";
    co_return;
  }
  auto [wctx, wcancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  auto ready = co_await waiter->WaitHTTPMaskReady(wctx);
  wcancel();
  if (!ready) {
    *error = "not ready: " + ready.error().Text();
    co_return;
  }
  co_await net::wrap::CloseWrite(*c);
  uint8_t b[16];
  auto end = co_await (*c)->Read(b);
  if (end) {
    *error = "data after the end";
  } else if (!Is(end.error(), net::ErrEOF())) {
    *error = "end: " + end.error().Text();
  }
  (void)(*c)->Close();
}

TEST(TunnelClient, OurClientOurServer) {
  for (const char* mode : {"stream", "poll", "auto"}) {
    TunnelServerOptions o;
    o.mode = std::string(mode) == "auto" ? "poll" : mode;  // auto falls back to poll here
    o.path_root = "edge";
    o.auth_key = "client key";
    ServerFixture f(o);
    std::string error;
    net::nettest::RunCo([&]() -> Task<void> { co_await RoundTrip(mode, f.port(), "/edge/", "client key", &error); });
    EXPECT_EQ(error, "") << mode;
  }
  {
    TunnelServerOptions m;
    m.mode = "stream";
    ServerFixture f(m);
    std::string error;
    net::nettest::RunCo([&]() -> Task<void> { co_await RoundTrip("stream", f.port(), "", "", &error, " ON "); });
    EXPECT_EQ(error, "") << "multiplex on";
  }
  // A wrong key never gets a session.
  TunnelServerOptions o;
  o.mode = "stream";
  o.auth_key = "server key";
  ServerFixture f(o);
  std::string error;
  net::nettest::RunCo([&]() -> Task<void> { co_await RoundTrip("stream", f.port(), "", "", &error); });
  EXPECT_EQ(error, "stream authorize bad status: 404 Not Found (not found)");
}

// One client for many tunnels: made on one worker, dialled from another, several tunnels at once
// and one after the other, each byte-exact both ways; "ws" and "legacy" are refused.
TEST(TunnelClient, SharedClientServesTunnelsOfAnotherWorker) {
  TunnelServerOptions so;
  so.mode = "auto";
  ServerFixture f(so);
  runtime::Runtime rt(runtime::Runtime::Options{2, 1});
  DialFunc dial = [](const context::Context& ctx, std::string, std::string addr) -> Task<Result<net::ConnPtr>> {
    co_return co_await net::DialTCP(ctx, netip::MustParseAddrPort(addr));
  };
  auto client = TunnelClient::New(rt.Workers().At(0).GetExecutor(), "127.0.0.1:" + std::to_string(f.port()), false,
                                  "", dial, 0, clock::System(), nullptr);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::vector<std::string> errors(6);
  async::Latch done(errors.size());
  auto ex1 = rt.Workers().At(1).GetExecutor();
  for (size_t i = 0; i < errors.size(); i += 2) {
    // Three at once, then each of those followed by one more.
    const char* mode = i == 0 ? "poll" : "stream";
    runtime::Spawn(ex1, [](TunnelClient* c, uint16_t port, std::string* e1, std::string* e2, async::Latch* done,
                           std::string mode) -> Task<void> {
      co_await RoundTrip(mode, port, "", "", e1, "auto", c);
      done->CountDown();
      co_await RoundTrip(mode, port, "", "", e2, "auto", c);
      done->CountDown();
    }(client->get(), f.port(), &errors[i], &errors[i + 1], &done, mode), "shared tunnels");
  }
  done.BlockingWait();
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << i;
  std::vector<std::string> refusals;
  for (const char* mode : {"ws", "legacy"}) {
    std::string error;
    net::nettest::RunCo([&]() -> Task<void> { co_await RoundTrip(mode, f.port(), "", "", &error, "auto", client->get()); });
    refusals.push_back(error);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"ws mode does not support TunnelClient reuse",
                                                "legacy mode does not use http tunnel"}));
  (*client)->CloseIdleConnections();
  EXPECT_EQ((*client)->IdleConnections(), 0u);
  rt.Stop();
}

TEST(TunnelClient, WebSocketDialTarget) {
  struct Case {
    const char* server;
    bool tls;
    const char* override_host;
    const char* scheme;
    const char* url_host;
    const char* dial;
    const char* header_host;
    const char* server_name;
  };
  const Case cases[] = {
      {"203.0.113.5", true, "", "wss", "203.0.113.5:443", "203.0.113.5:443", "203.0.113.5", "203.0.113.5"},
      {"[2001:db8::1]:8443", false, "", "ws", "[2001:db8::1]:8443", "[2001:db8::1]:8443", "[2001:db8::1]:8443",
       "2001:db8::1"},
      {"ws://198.51.100.7:8080", true, "", "ws", "198.51.100.7:8080", "198.51.100.7:8080", "198.51.100.7:8080",
       "198.51.100.7"},
      {"198.51.100.7:443", false, "front.example:8443", "ws", "front.example:8443", "198.51.100.7:8443",
       "front.example:8443", "front.example"},
      {"198.51.100.7:80", false, "front.example", "ws", "front.example:80", "198.51.100.7:80", "front.example",
       "front.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto t = NormalizeWSDialTarget(c.server, c.tls, c.override_host);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->url_host, c.url_host);
    EXPECT_EQ(t->dial_address, c.dial);
    EXPECT_EQ(t->header_host, c.header_host);
    EXPECT_EQ(t->server_name, c.server_name);
  }
  auto bad = NormalizeWSDialTarget("2001:db8::1", false, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("invalid server address \"2001:db8::1\": ", 0), 0u) << bad.error().Text();
}

TEST(TunnelClient, DialTarget) {
  auto a = NormalizeHTTPDialTarget("srv.example:443", true, "");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->url_host, "srv.example:443");
  EXPECT_EQ(a->header_host, "srv.example");
  EXPECT_EQ(a->dial_address, "srv.example:443");
  EXPECT_EQ(a->server_name, "srv.example");
  auto b = NormalizeHTTPDialTarget("srv.example:443", true, "front.example");
  EXPECT_EQ(b->url_host, "front.example:443");
  EXPECT_EQ(b->header_host, "front.example");
  EXPECT_EQ(b->dial_address, "srv.example:443");
  auto c = NormalizeHTTPDialTarget("srv.example:443", true, "front.example:8443");
  EXPECT_EQ(c->url_host, "front.example:8443");
  EXPECT_EQ(c->header_host, "front.example:8443");
  EXPECT_EQ(c->dial_address, "srv.example:8443");
  auto d = NormalizeHTTPDialTarget("[2001:db8::1]:80", false, "");
  EXPECT_EQ(d->header_host, "[2001:db8::1]");
  auto e = NormalizeHTTPDialTarget("srv.example", false, "");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text().rfind("invalid server address \"srv.example\": ", 0), 0u);
}

// The same tunnels through nginx as a reverse proxy in front of our server.
TEST(TunnelClient, ThroughNginx) {
  if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  TunnelServerOptions o;
  o.mode = "auto";
  o.auth_key = "proxied key";
  ServerFixture f(o);
  const std::string dir = ::testing::TempDir() + "/sudoku_nginx_" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/logs");
  // A free port for nginx.
  uint16_t port = 0;
  {
    asio::io_context io;
    auto l = net::TCPListener::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    port = (*l)->AddrPort().port();
    (void)(*l)->Close();
  }
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/logs/error.log;\nevents { worker_connections 256; }\n"
         << "http {\n access_log off;\n client_body_temp_path " << dir << "/body;\n proxy_temp_path " << dir
         << "/proxy;\n client_max_body_size 2m;\n server {\n  listen 127.0.0.1:" << port << ";\n"
         << "  location / {\n   proxy_pass http://127.0.0.1:" << f.port() << ";\n   proxy_http_version 1.1;\n"
         << "   proxy_buffering off;\n   proxy_request_buffering off;\n   proxy_read_timeout 60s;\n"
         << "   proxy_set_header Connection \"\";\n  }\n }\n}\n";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  // Wait until nginx accepts.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = CurlCode("http://127.0.0.1:" + std::to_string(port) + "/") != "000";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "nginx did not start";
  for (const char* mode : {"stream", "poll"}) {
    std::string error;
    net::nettest::RunCo([&]() -> Task<void> { co_await RoundTrip(mode, port, "", "proxied key", &error); });
    EXPECT_EQ(error, "") << mode;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace orvane::transport::sudoku::httpmask
