// Our TLS stream's own TLS 1.3 records against openssl s_server: once the handshake is done the
// stream seals and opens application data itself, for each of the three suites; the server's key
// updates (with and without a request for ours), its tickets and a damaged record are met by the
// stream, not the library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "tests/e2e/cert_suite.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
using Bytes = std::vector<uint8_t>;
using component::ca::ClientConfig;
using net::Task;
using net::nettest::Trickle;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Flips the last byte of the next read of more than a record header once armed: a record's tag
// damaged on the way in.
class FlipIn final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await next_->Read(b);
    if (n && *n > 5 && armed) {
      armed = false;
      b[*n - 1] ^= 0x40;
    }
    co_return n;
  }
  bool armed = false;
};

// openssl s_server in TLS 1.3 only: what it reads from a fifo it sends, what it receives goes to a
// file (with -quiet nothing else does; otherwise its status lines too, and a line "k" or "K" on
// its input makes it send a key update, "K" asking for ours).
class SServer {
 public:
  SServer(const TempDir& dir, const std::string& tag, std::vector<std::string> flags, bool quiet)
      : fifo_(dir / (tag + ".in")), out_(dir / (tag + ".out")) {
    ::mkfifo(fifo_.c_str(), 0600);
    fd_ = ::open(fifo_.c_str(), O_RDWR);  // never blocks; keeps the fifo open for the server
    // Unbuffered: its status lines show when they happen, between the data.
    std::string cmd = "exec stdbuf -o0 openssl s_server -tls1_3 -accept $0 -cert " + dir / "leaf.pem" +
                      " -key " + dir / "leaf.key" + " -cert_chain " + dir / "int.pem";
    if (quiet) cmd += " -quiet";
    for (const auto& f : flags) cmd += " " + f;
    cmd += " <" + fifo_ + " >" + out_ + " 2>&1";
    child_ = StartPeer(
        [&](int p) { return Child({"sh", "-c", cmd, std::to_string(p)}); }, &port_);
  }
  ~SServer() {
    child_.Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return child_.pid() > 0 && fd_ >= 0; }
  int port() const { return port_; }
  // Sends through the server (from another thread: the fifo holds 64 KiB only).
  void Send(std::string data) {
    std::thread([fd = fd_, data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }).detach();
  }
  std::string Output() const { return Slurp(out_); }
  size_t Count(const std::string& needle) const {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits until the server's output holds needle `times` times (up to 10 s).
  bool WaitFor(const std::string& needle, size_t times = 1) const {
    return orvane::testsupport::WaitUntil([&] { return Count(needle) >= times; }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(20));
  }
  bool WaitSize(size_t n) const {
    return orvane::testsupport::WaitUntil([&] { return Output().size() >= n; }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(20));
  }

 private:
  std::string fifo_, out_;
  int fd_ = -1;
  Child child_;
  int port_ = 0;
};

class RecordLayer : public CertSuite {
 protected:
  void SetUp() override {
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
    ASSERT_TRUE(ok_) << "certificate generation failed";
  }

  std::shared_ptr<ClientConfig> Config() {
    auto c = std::make_shared<ClientConfig>();
    c->clock = orvane::clock::System();
    c->server_name = "localhost";
    auto p = std::make_shared<component::ca::CertPool>();
    p->AppendCertsFromPEM(Slurp(*dir_ / "ca.pem"));
    c->roots = p;
    return c;
  }

  // Runs body with a client stream connected to port (through wrap, when given) on a fresh
  // io_context in this thread.
  template <class F>
  void WithClient(int port, std::shared_ptr<ClientConfig> cfg,
                  std::function<net::ConnPtr(net::ConnPtr)> wrap, F body) {
    asio::io_context ioc;
    bool finished = false;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto c = co_await net::DialTCP(
              context::Background(),
              netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                  static_cast<uint16_t>(port)));
          CO_ASSERT(c.has_value());
          net::ConnPtr lower = wrap ? wrap(*c) : *c;
          auto t = component::tls::Conn::Client(lower, cfg);
          auto hs = co_await t->Handshake();
          if (!hs) {
            ADD_FAILURE() << hs.error().Text();
            co_return;
          }
          co_await body(t);
          (void)t->Close();
          finished = true;
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(finished) << "the exchange did not finish";
  }

};

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each suite, bytes both ways byte-exact: more than 64 KiB in one write up, the server's records
// down, read through small and large reads; both directions on the stream's own records.
TEST_F(RecordLayer, EachSuiteBothWays) {
  struct Case {
    std::string suite;
    uint16_t iana;
  } cases[] = {{"TLS_AES_128_GCM_SHA256", 0x1301},
               {"TLS_AES_256_GCM_SHA384", 0x1302},
               {"TLS_CHACHA20_POLY1305_SHA256", 0x1303}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    SServer srv(*dir_, c.suite, {"-ciphersuites", c.suite}, true);
    ASSERT_TRUE(srv.ok()) << "openssl s_server did not start";
    const Bytes down = net::nettest::Pattern(150000, 3);
    const Bytes up = net::nettest::Pattern(200000, 11);
    WithClient(srv.port(), Config(), nullptr, [&](std::shared_ptr<component::tls::Conn> t) -> Task<void> {
      EXPECT_EQ(t->State().cipher_suite, c.iana);
      EXPECT_TRUE(t->OwnRecordsWrite());
      EXPECT_FALSE(t->OwnRecordsRead()) << "before the server's first data";
      srv.Send(AsString(down));
      // Large reads first, then small ones (records lent piecewise), then large ones again.
      Bytes got;
      for (const auto& [size, piece] : {std::pair<size_t, size_t>{40000, 65536}, {1000, 7},
                                        {down.size() - 41000, 65536}}) {
        auto part = co_await net::nettest::ReadFull(*t, size, piece);
        CO_ASSERT(part.has_value());
        got.insert(got.end(), part->begin(), part->end());
      }
      EXPECT_TRUE(t->OwnRecordsRead());
      EXPECT_TRUE(got == down) << "download differs";
      auto w = co_await t->Write(up);
      CO_ASSERT(w.has_value());
      EXPECT_EQ(*w, up.size());
      EXPECT_TRUE(srv.WaitSize(up.size()));
      EXPECT_TRUE(srv.Output() == AsString(up)) << "upload differs";
    });
  }
}

// The server's records split across lower reads of a few bytes (a header split, a body split,
// one record's end and the next one's start in one read).
TEST_F(RecordLayer, RecordsSplitAcrossLowerReads) {
  for (const size_t step : {size_t{1}, size_t{4}, size_t{7}, size_t{1000}, size_t{16384 + 22 + 3}}) {
    SCOPED_TRACE(step);
    SServer srv(*dir_, "split" + std::to_string(step), {}, true);
    ASSERT_TRUE(srv.ok());
    const Bytes down = net::nettest::Pattern(step == 1 ? 20000 : 70000, 5);
    auto wrap = [step](net::ConnPtr c) -> net::ConnPtr { return std::make_shared<Trickle>(c, step); };
    WithClient(srv.port(), Config(), wrap, [&](std::shared_ptr<component::tls::Conn> t) -> Task<void> {
      srv.Send(AsString(down));
      auto got = co_await net::nettest::ReadFull(*t, down.size(), 65536);
      CO_ASSERT(got.has_value());
      EXPECT_TRUE(*got == down);
      EXPECT_TRUE(t->OwnRecordsRead());
      const std::string ping = "after split reads\n";
      CO_ASSERT(co_await t->Write(net::nettest::AsBytes(ping)));
      EXPECT_TRUE(srv.WaitFor(ping));
    });
  }
}

// The server's key updates mid-stream: first one asking for ours before its first data, while
// the library still reads for the stream (the stream, which already writes its own records,
// answers it and takes over the library's next read key); then, once the stream opens its records
// itself, "k" moves the server's key on and "K" also asks for ours, which the stream sends before
// its next data (the server reads that data under our new key). Several in a row, both kinds.
TEST_F(RecordLayer, ServerKeyUpdatesMidStream) {
  SServer srv(*dir_, "keyupdate", {}, false);
  ASSERT_TRUE(srv.ok());
  WithClient(srv.port(), Config(), nullptr, [&](std::shared_ptr<component::tls::Conn> t) -> Task<void> {
    CO_ASSERT(t->OwnRecordsWrite());
    srv.Send("K\n");
    EXPECT_TRUE(srv.WaitFor("SSL_do_handshake -> 1", 1)) << srv.Output();
    srv.Send("first line\n");
    auto got = co_await net::nettest::ReadFull(*t, 11, 64);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(AsString(*got), "first line\n");
    CO_ASSERT(t->OwnRecordsRead());
    CO_ASSERT(co_await t->Write(net::nettest::AsBytes(std::string("under our second key\n"))));
    EXPECT_TRUE(srv.WaitFor("under our second key\n")) << srv.Output();
    int i = 1;
    for (const char* cmd : {"k\n", "K\n", "K\n", "k\n", "K\n"}) {
      SCOPED_TRACE(cmd);
      srv.Send(cmd);
      const std::string down = "down " + std::to_string(i) + " after " + cmd;
      // Wait until the server has sent its update ("SSL_do_handshake -> 1"): its data after it
      // must open under the next key.
      EXPECT_TRUE(srv.WaitFor("SSL_do_handshake -> 1", size_t(i + 1))) << srv.Output();
      srv.Send(down);
      got = co_await net::nettest::ReadFull(*t, down.size(), 64);
      if (!got) {
        ADD_FAILURE() << got.error().Text();
        co_return;
      }
      EXPECT_EQ(AsString(*got), down);
      const std::string up = "up " + std::to_string(i) + " ok\n";
      CO_ASSERT(co_await t->Write(net::nettest::AsBytes(up)));
      EXPECT_TRUE(srv.WaitFor(up)) << srv.Output();
      ++i;
    }
    EXPECT_EQ(srv.Output().find("bad record mac"), std::string::npos) << srv.Output();
    EXPECT_EQ(srv.Output().find("ERROR"), std::string::npos) << srv.Output();
  });
}

// Resumption still works: the tickets the server sends behind its handshake reach the library
// before the stream takes its reads over, and the server sees the next connection resume.
TEST_F(RecordLayer, ResumptionSeenByTheServer) {
  SServer srv(*dir_, "resume", {}, false);
  ASSERT_TRUE(srv.ok());
  auto cfg = Config();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "connection " + std::to_string(i) + "\n";
    WithClient(srv.port(), cfg, nullptr, [&](std::shared_ptr<component::tls::Conn> t) -> Task<void> {
      EXPECT_EQ(t->State().did_resume, i > 0);
      srv.Send(line);
      auto got = co_await net::nettest::ReadFull(*t, line.size(), 64);
      CO_ASSERT(got.has_value());
      EXPECT_TRUE(t->OwnRecordsRead());
      CO_ASSERT(co_await t->Write(net::nettest::AsBytes(line)));
      (void)co_await t->CloseWrite();
    });
  }
  EXPECT_EQ(srv.Count("Reused session-id"), 2u) << srv.Output();
}

// A byte flipped in one of the server's records: the read fails with the stream's error and the
// server is told (bad_record_mac); our close_notify is read by the server as the end.
TEST_F(RecordLayer, DamagedRecordAndCloseNotify) {
  {
    SServer srv(*dir_, "flip", {}, false);
    ASSERT_TRUE(srv.ok());
    std::shared_ptr<FlipIn> flip;
    auto wrap = [&](net::ConnPtr c) -> net::ConnPtr {
      flip = std::make_shared<FlipIn>(c);
      return flip;
    };
    WithClient(srv.port(), Config(), wrap, [&](std::shared_ptr<component::tls::Conn> t) -> Task<void> {
      srv.Send("good\n");
      auto got = co_await net::nettest::ReadFull(*t, 5, 64);
      CO_ASSERT(got.has_value());
      CO_ASSERT(t->OwnRecordsRead());
      flip->armed = true;
      srv.Send("damaged\n");
      Bytes buf(64);
      auto r = co_await t->Read(buf);
      CO_ASSERT(!r.has_value());
      EXPECT_NE(r.error().Text().find("tls: read: decryption failed or bad record mac"),
                std::string::npos)
          << r.error().Text();
      auto again = co_await t->Read(buf);
      EXPECT_FALSE(again.has_value()) << "a failed stream stays failed";
      auto w = co_await t->Write(net::nettest::AsBytes(std::string("x")));
      EXPECT_FALSE(w.has_value()) << "nothing is written after a fatal alert";
    });
    EXPECT_TRUE(srv.WaitFor("bad record mac")) << srv.Output();
  }
  {
    SServer srv(*dir_, "close", {}, false);
    ASSERT_TRUE(srv.ok());
    WithClient(srv.port(), Config(), nullptr, [&](std::shared_ptr<component::tls::Conn> t) -> Task<void> {
      srv.Send("hi\n");
      CO_ASSERT(co_await net::nettest::ReadFull(*t, 3, 64));
      CO_ASSERT(co_await t->Write(net::nettest::AsBytes(std::string("bye\n"))));
      CO_ASSERT(co_await t->CloseWrite());
      EXPECT_TRUE(srv.WaitFor("DONE")) << srv.Output();
    });
  }
}

}  // namespace
}  // namespace velora::e2e
