#include "transport/sudoku/obfs/httpmask/tunnel_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "common/runtime/runtime.h"
#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::sudoku::httpmask {
namespace {

namespace asio = boost::asio;
using net::Task;

// A tunnel server that records what the client uploads, body by body: it opens a session for
// any authorize request, answers downloads with a chunked body that stays open, takes every
// upload with 200 and notes the half-close and close requests.
class RecordingServer {
 public:
  RecordingServer() {
    auto l = net::TCPListener::Listen(io_.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = listener_->AddrPort().port();
    runtime::Spawn(io_.get_executor(), Accept(), "test task");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingServer() {
    asio::post(io_, [this] { (void)listener_->Close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> Uploads() {
    std::lock_guard lk(mu_);
    return uploads_;
  }
  std::vector<std::string> Controls() {
    std::lock_guard lk(mu_);
    return controls_;
  }

 private:
  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener_->Accept(io_.get_executor());
      if (!c) co_return;
      runtime::Spawn(io_.get_executor(), Serve(*c), "test task");
    }
  }
  static Task<Status> Send(net::Conn& c, std::string_view s) {
    auto w = co_await c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  Task<void> Serve(net::ConnPtr c) {
    std::string in;
    std::vector<uint8_t> buf(65536);
    auto more = [&]() -> Task<bool> {
      auto r = co_await c->Read(buf);
      if (!r) co_return false;
      in.append(reinterpret_cast<const char*>(buf.data()), *r);
      co_return true;
    };
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!(co_await more())) co_return;
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t length = 0;
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      while (in.size() < length) {
        if (!(co_await more())) co_return;
      }
      const std::string body = in.substr(0, length);
      in.erase(0, length);
      const std::string line = head.substr(0, head.find("\r\n"));
      if (line.find("/session") != std::string::npos) {
        const std::string token = "token=AAAAAAAAAAAAAAAAAAAAAA";
        if (!(co_await Send(*c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(token.size()) +
                                    "\r\n\r\n" + token))) {
          co_return;
        }
      } else if (line.find("/stream") != std::string::npos) {
        // A download that brings nothing until the client goes.
        if (!(co_await Send(*c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))) co_return;
        while (co_await more()) {
        }
        co_return;
      } else {
        {
          std::lock_guard lk(mu_);
          if (line.find("fin=1") != std::string::npos) {
            controls_.push_back("fin");
          } else if (line.find("close=1") != std::string::npos) {
            controls_.push_back("close");
          } else {
            uploads_.push_back(body);
          }
        }
        if (!(co_await Send(*c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))) co_return;
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<net::TCPListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> uploads_, controls_;
};

// Real time passes (the tunnel's clock does not): long enough for anything queued to go out.
Task<void> Pause(std::chrono::milliseconds d = std::chrono::milliseconds(150)) {
  (void)co_await clock::System()->SleepUntil(clock::System()->Now() + d);
}

// Waits (real time, at most 5 s) until the server holds n uploads.
Task<std::vector<std::string>> UploadsOnceThere(RecordingServer& srv, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    auto u = srv.Uploads();
    if (u.size() >= n) co_return u;
    co_await Pause(std::chrono::milliseconds(5));
  }
  co_return srv.Uploads();
}

Task<Result<net::ConnPtr>> DialOn(std::shared_ptr<clock::ManualClock> clk, const RecordingServer& srv,
                                  std::string mode) {
  TunnelDialOptions o;
  o.mode = std::move(mode);
  o.clock = clk;
  o.dial_context = [](const context::Context& ctx, std::string, std::string addr) -> Task<Result<net::ConnPtr>> {
    co_return co_await net::DialTCP(ctx, netip::MustParseAddrPort(addr));
  };
  auto ctx = context::WithClock(context::Background(), clk);
  co_return co_await DialTunnel(ctx, srv.address(), o);
}

Task<Status> WriteAll(net::Conn& c, const std::vector<uint8_t>& b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The split form's batches on the manual clock: writes wait for the 5 ms tick and leave
// together; a batch that reaches 256 KiB leaves at once; a write that would make it overflow
// sends what was buffered first and itself at the next tick; CloseWrite uploads what is left
// without waiting for the tick, then half-closes.
TEST(TunnelClientPush, SplitBatchesOnTheTick) {
  RecordingServer srv;
  auto clk = std::make_shared<clock::ManualClock>(clock::System()->WallNow());
  net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await DialOn(clk, srv, "stream");
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    const auto a = net::nettest::Pattern(10, 1), b = net::nettest::Pattern(10, 2);
    EXPECT_TRUE(co_await WriteAll(**c, a));
    EXPECT_TRUE(co_await WriteAll(**c, b));
    co_await Pause();
    EXPECT_EQ(srv.Uploads().size(), 0u) << "uploaded before the tick";
    clk->Advance(std::chrono::milliseconds(4));
    co_await Pause();
    EXPECT_EQ(srv.Uploads().size(), 0u) << "uploaded before the tick";
    clk->Advance(std::chrono::milliseconds(1));
    auto u = co_await UploadsOnceThere(srv, 1);
    EXPECT_EQ(u, (std::vector<std::string>{Str(a) + Str(b)}));

    const auto big = net::nettest::Pattern(300 * 1024, 3);
    EXPECT_TRUE(co_await WriteAll(**c, big));
    u = co_await UploadsOnceThere(srv, 2);
    if (u.size() != 2u) {
      ADD_FAILURE() << "uploads: " << u.size() << "a full batch waits for no tick";
      co_return;
    }
    EXPECT_TRUE(u[1] == Str(big)) << "upload 1: " << u[1].size() << " bytes";

    const auto first = net::nettest::Pattern(200 * 1024, 4), second = net::nettest::Pattern(100 * 1024, 5);
    EXPECT_TRUE(co_await WriteAll(**c, first));
    co_await Pause();
    EXPECT_EQ(srv.Uploads().size(), 2u);
    EXPECT_TRUE(co_await WriteAll(**c, second));
    u = co_await UploadsOnceThere(srv, 3);
    if (u.size() != 3u) {
      ADD_FAILURE() << "uploads: " << u.size();
      co_return;
    }
    EXPECT_TRUE(u[2] == Str(first)) << "upload 2: " << u[2].size() << " bytes";
    co_await Pause();
    EXPECT_EQ(srv.Uploads().size(), 3u) << "the overflowing write went without the tick";
    clk->Advance(std::chrono::milliseconds(5));
    u = co_await UploadsOnceThere(srv, 4);
    if (u.size() != 4u) {
      ADD_FAILURE() << "uploads: " << u.size();
      co_return;
    }
    EXPECT_TRUE(u[3] == Str(second)) << "upload 3: " << u[3].size() << " bytes";

    const auto tail = net::nettest::Pattern(5, 6);
    EXPECT_TRUE(co_await WriteAll(**c, tail));
    auto wc = net::FindCapability<net::wrap::WriteCloser>(*c);
    if (!wc) {
      ADD_FAILURE() << "no write closer";
      co_return;
    }
    auto closed = co_await wc->CloseWrite();
    EXPECT_TRUE(closed.has_value()) << closed.error().Text();
    u = srv.Uploads();
    if (u.size() != 5u) {
      ADD_FAILURE() << "uploads: " << u.size();
      co_return;
    }
    EXPECT_EQ(u[4], Str(tail));
    EXPECT_EQ(srv.Controls(), (std::vector<std::string>{"fin"}));
    auto late = co_await (*c)->Write(tail);
    EXPECT_FALSE(late.has_value());
    (void)(*c)->Close();
  });
}

// The poll form's lines are cut from each write (at most 16 KiB of raw bytes a line), never
// across writes; a batch leaves at once before its raw bytes would pass 64 KiB.
TEST(TunnelClientPush, PollLinesPerWrite) {
  RecordingServer srv;
  auto clk = std::make_shared<clock::ManualClock>(clock::System()->WallNow());
  const auto line = [](const std::vector<uint8_t>& b, size_t at, size_t n) {
    return base64::Encode(base64::kStdEncoding, {reinterpret_cast<const char*>(b.data() + at), n}) + "\n";
  };
  net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await DialOn(clk, srv, "poll");
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    const auto a = net::nettest::Pattern(10, 1), b = net::nettest::Pattern(10, 2);
    EXPECT_TRUE(co_await WriteAll(**c, a));
    EXPECT_TRUE(co_await WriteAll(**c, b));
    co_await Pause();
    EXPECT_EQ(srv.Uploads().size(), 0u) << "uploaded before the tick";
    clk->Advance(std::chrono::milliseconds(5));
    auto u = co_await UploadsOnceThere(srv, 1);
    EXPECT_EQ(u, (std::vector<std::string>{line(a, 0, 10) + line(b, 0, 10)}));

    // 40,000 bytes: lines of 16,384, 16,384 and 7,232. A further 30,000: its first 16,384 still
    // fit (56,384 raw), the rest would pass 65,536 and waits for the next upload.
    const auto w1 = net::nettest::Pattern(40000, 3), w2 = net::nettest::Pattern(30000, 4);
    EXPECT_TRUE(co_await WriteAll(**c, w1));
    EXPECT_TRUE(co_await WriteAll(**c, w2));
    u = co_await UploadsOnceThere(srv, 2);
    if (u.size() != 2u) {
      ADD_FAILURE() << "uploads: " << u.size() << "the batch did not leave when full";
      co_return;
    }
    EXPECT_TRUE(u[1] == line(w1, 0, 16384) + line(w1, 16384, 16384) + line(w1, 32768, 7232) + line(w2, 0, 16384))
        << u[1].size() << " bytes";
    co_await Pause();
    EXPECT_EQ(srv.Uploads().size(), 2u);
    clk->Advance(std::chrono::milliseconds(5));
    u = co_await UploadsOnceThere(srv, 3);
    if (u.size() != 3u) {
      ADD_FAILURE() << "uploads: " << u.size();
      co_return;
    }
    EXPECT_TRUE(u[2] == line(w2, 16384, 13616)) << u[2].size() << " bytes";
    (void)(*c)->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku::httpmask
