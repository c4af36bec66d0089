#include "common/net/wrap/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/net/copy.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"

namespace orvane::net::wrap {
namespace {

namespace asio = boost::asio;

// A wrapper that hides its upstream from the relay (so bytes go through user space).
class Opaque final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
};

// A wrapper that adds nothing and says so.
class Transparent final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

Task<std::pair<ConnPtr, ConnPtr>> TcpPair(TCPListener& l) {
  auto c = co_await DialTCP(context::Background(), l.AddrPort());
  auto s = co_await l.Accept();
  co_return std::pair<ConnPtr, ConnPtr>{*c, *s};
}

// Two loopback TCP pairs for one relay: the client a talks to left, right talks to the server b.
struct RelayEnds {
  ConnPtr a, left, right, b;
};
Task<RelayEnds> TcpRelayEnds(TCPListener& l) {
  auto first = co_await TcpPair(l);
  auto second = co_await TcpPair(l);
  co_return RelayEnds{first.first, first.second, second.first, second.second};
}

Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return out;
}

Task<void> WriteStr(ConnPtr c, std::string s) {
  (void)co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(Relay, HalfCloseKeepsTheOtherDirection) {
  struct Case {
    std::string name;
    int wrap;  // 0 none, 1 opaque (user-space copy), 2 transparent (looked through)
    bool want_spliced;
  } cases[] = {{"spliced", 0, true}, {"copied", 1, false}, {"looked through", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    ASSERT_TRUE(l);
    RelayStats stats;
    std::string at_b, at_a;
    bool a_got_eof_before_b_done = false;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto pair = co_await TcpRelayEnds(**l);
          auto &a = pair.a, &left = pair.left, &right = pair.right, &b = pair.b;
          if (c.wrap == 1) left = std::make_shared<Opaque>(left);
          if (c.wrap == 2) left = std::make_shared<Transparent>(left);
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, [&, left, right]() -> Task<void> {
            stats = co_await Relay(left, right, orvane::clock::System());
          }, asio::detached);
          // a sends and ends its stream; b sees the bytes then EOF, yet b can still answer.
          co_await WriteStr(a, "ping");
          co_await CloseWrite(a);
          at_b = co_await ReadAll(b);
          std::string big(1 << 20, 'x');
          co_await WriteStr(b, "pong");
          co_await WriteStr(b, big);
          co_await CloseWrite(b);
          at_a = co_await ReadAll(a);
          a_got_eof_before_b_done = true;
          (void)a->Close();
          (void)b->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_EQ(at_b, "ping");
    EXPECT_EQ(at_a.size(), 4u + (1u << 20));
    EXPECT_EQ(at_a.substr(0, 4), "pong");
    EXPECT_TRUE(a_got_eof_before_b_done);
    EXPECT_EQ(stats.left_to_right, 4u);
    EXPECT_EQ(stats.right_to_left, 4u + (1u << 20));
    EXPECT_EQ(stats.spliced, c.want_spliced);
  }
}

// Reads until the stream ends; the bytes, and whether it ended with EOF (not another error).
Task<std::pair<std::string, bool>> ReadToEnd(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return std::pair<std::string, bool>{out, Is(n.error(), ErrEOF())};
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

Task<std::string> ReadExactly(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    auto r = co_await c->Read({reinterpret_cast<uint8_t*>(out.data()) + got, n - got});
    if (!r) co_return out.substr(0, got);
    got += *r;
  }
  co_return out;
}

// Request and answer in turn, as a client and a server talk: every answer must pass back through
// the relay while the requests' direction is still open. Then one side ends its stream, the other
// still answers, and ends its own.
TEST(Relay, InteractiveEchoThenHalfCloseEachWay) {
  struct Case {
    std::string name;
    bool opaque;  // hide the sockets, so bytes are copied through user space
    bool server_ends_first;
  } cases[] = {{"spliced, client ends first", false, false},
               {"spliced, server ends first", false, true},
               {"copied, client ends first", true, false},
               {"copied, server ends first", true, true}};
  constexpr int kRounds = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    ASSERT_TRUE(l);
    std::optional<RelayStats> stats;
    int rounds_ok = 0;
    std::string after_close;
    bool first_saw_eof = false, last_saw_eof = false;
    uint64_t client_sent = 0, server_sent = 0;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto pair = co_await TcpRelayEnds(**l);
          auto &a = pair.a, &left = pair.left, &right = pair.right, &b = pair.b;
          if (c.opaque) left = std::make_shared<Opaque>(left);
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(
              ex, [&, left, right]() -> Task<void> { stats = co_await Relay(left, right, orvane::clock::System()); },
              asio::detached);
          for (int i = 0; i < kRounds; ++i) {
            // Sizes from one byte to a few kilobytes, so some requests span several segments.
            std::string req =
                std::to_string(i) + std::string(static_cast<size_t>(i * 37 % 3000), 'q');
            co_await WriteStr(a, req);
            client_sent += req.size();
            auto got = co_await ReadExactly(b, req.size());
            if (got != req) co_return;
            co_await WriteStr(b, "re:" + got);
            server_sent += got.size() + 3;
            if (co_await ReadExactly(a, got.size() + 3) != "re:" + req) co_return;
            ++rounds_ok;
          }
          // The side that ends first still receives what the other sends after that.
          auto first = c.server_ends_first ? b : a;
          auto second = c.server_ends_first ? a : b;
          co_await CloseWrite(first);
          auto [rest, eof] = co_await ReadToEnd(second);
          first_saw_eof = eof && rest.empty();
          co_await WriteStr(second, "late answer");
          (c.server_ends_first ? client_sent : server_sent) += 11;
          co_await CloseWrite(second);
          auto [tail, eof2] = co_await ReadToEnd(first);
          after_close = tail;
          last_saw_eof = eof2;
          (void)a->Close();
          (void)b->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(20));
    EXPECT_EQ(rounds_ok, kRounds);
    EXPECT_TRUE(first_saw_eof);
    EXPECT_EQ(after_close, "late answer");
    EXPECT_TRUE(last_saw_eof);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->left_to_right, client_sent);
    EXPECT_EQ(stats->right_to_left, server_sent);
    EXPECT_EQ(stats->spliced, !c.opaque);
  }
}

// Pipe descriptors of this process.
int OpenPipes() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

// Idle relayed connections hold their sockets only: the splice pipes go back to the worker's
// spare pipes between bursts.
TEST(Relay, IdleSplicedConnectionsHoldNoPipe) {
  constexpr int kRelays = 200;
  asio::io_context ioc;
  auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(l);
  const int before = OpenPipes();
  int exchanged = 0, pipes_while_idle = -1;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        std::vector<ConnPtr> ends;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kRelays; ++i) {
          auto pair = co_await TcpRelayEnds(**l);
          auto &a = pair.a, &left = pair.left, &right = pair.right, &b = pair.b;
          asio::co_spawn(
              ex, [left, right]() -> Task<void> { (void)co_await Relay(left, right, orvane::clock::System()); },
              asio::detached);
          co_await WriteStr(a, "ping");
          if (co_await ReadExactly(b, 4) != "ping") co_return;
          co_await WriteStr(b, "pong");
          if (co_await ReadExactly(a, 4) != "pong") co_return;
          ++exchanged;
          ends.push_back(a);
          ends.push_back(b);
        }
        pipes_while_idle = OpenPipes() - before;
        for (auto& e : ends) (void)e->Close();
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_EQ(exchanged, kRelays);
  // At most the worker's spare pipes (two descriptors each), not two pipes per connection.
  EXPECT_GE(pipes_while_idle, 0);
  EXPECT_LE(pipes_while_idle, 2 * 64);
}

// A source that answers each read with the next scripted length (kFill: all it is offered),
// recording how much each read was offered; then the end.
constexpr size_t kFill = SIZE_MAX;
class ScriptedSource final : public ForwardingConn {
 public:
  ScriptedSource(ConnPtr next, std::vector<size_t> script)
      : ForwardingConn(std::move(next)), script_(std::move(script)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (at_ == script_.size()) co_return Fail(ErrEOF());
    offered.push_back(b.size());
    co_return std::min(script_[at_++], b.size());
  }
  std::vector<size_t> offered;

 private:
  std::vector<size_t> script_;
  size_t at_ = 0;
};
class RecordingSink final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.push_back(b.size());
    co_return b.size();
  }
  std::vector<size_t> written;
};

// A source whose reads fill the copy buffer (three quarters of it, for a reader that cannot wait
// without one) gets a larger one, so that bulk bytes leave in fewer, larger writes; a small read
// brings the buffer back to its first size, a medium one does not.
TEST(Copy, BufferFollowsHowFullReadsAre) {
  constexpr size_t kSmall = 32 * 1024, kBulk = 128 * 1024;
  struct Case {
    const char* name;
    std::vector<size_t> script;
    std::vector<size_t> offered;
  } cases[] = {
      {"bulk", {kFill, kFill, kFill, 100}, {kSmall, kBulk, kBulk, kBulk}},
      {"small reads", {1000, 1000, 1000}, {kSmall, kSmall, kSmall}},
      {"bulk, a small read, bulk", {kFill, kFill, 1000, kFill, 5}, {kSmall, kBulk, kBulk, kSmall, kBulk}},
      {"bulk, a medium read, bulk", {kFill, 40000, kFill}, {kSmall, kBulk, kBulk}},
      {"reads of three quarters of the buffer", {kSmall * 3 / 4, kFill}, {kSmall, kBulk}},
      {"reads just under three quarters", {kSmall * 3 / 4 - 1, kSmall * 3 / 4 - 1}, {kSmall, kSmall}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [p, q] = Pipe(ioc.get_executor(), orvane::clock::System(), 1 << 16);
    auto src = std::make_shared<ScriptedSource>(p, c.script);
    auto dst = std::make_shared<RecordingSink>(q);
    std::optional<CopyResult> res;
    runtime::Spawn(ioc.get_executor(), [&]() -> Task<void> { res = co_await Copy(dst, src); },
                   "relay test copy");
    ioc.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->err) << res->err.Text();
    EXPECT_EQ(src->offered, c.offered);
    std::vector<size_t> want_written;
    uint64_t total = 0;
    for (size_t i = 0; i < c.script.size(); ++i) {
      want_written.push_back(std::min(c.script[i], c.offered[i]));
      total += want_written.back();
    }
    EXPECT_EQ(dst->written, want_written);
    EXPECT_EQ(res->n, total);
  }
}

// Bytes of a stream at offsets [from, from + n): a pattern whose period is no power of two, so
// that a lost, repeated or reordered piece shows.
std::string Pattern(size_t from, size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const size_t at = from + i;
    out[i] = static_cast<char>((at * 31 + at / 251 + static_cast<size_t>(seed) * 7) & 0xff);
  }
  return out;
}

// Between two TCP sockets a direction's first bytes go by read and write; once a read fills the
// buffer, splice takes over. Across the hand-over and in each phase, both directions arrive whole
// and in order, also when the destination does not read for a while (its socket then takes only
// part of a write). Small messages alone never take a splice pipe; bulk does.
TEST(Relay, FirstBytesByCopyThenSpliceKeepEveryByte) {
  struct Case {
    std::string name;
    std::vector<size_t> chunks;  // written one after another, with a pause in between
    bool late_reader = false;    // the reading side starts only after the writer is done
    int want_pipe = 0;           // 1: splice took over, 0: it did not, -1: either
  } cases[] = {
      {"none", {}, false, 0},
      {"one small write", {1}, false, 0},
      {"several small writes", {100, 7, 3000, 1}, false, 0},
      {"large at once", {3u << 20}, false, 1},
      {"small, then large", {5, 3u << 20}, false, 1},
      {"small, then large, then small", {64, 1u << 20, 9}, false, 1},
      // What piles up while the relay waits to write may fill a read and hand over to splice.
      {"small writes into a reader that waits", std::vector<size_t>(100, 1500), true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t n : c.chunks) total += n;
    std::string at_b, at_a;
    bool eof_b = false, eof_a = false;
    int pipes = -1;
    std::optional<RelayStats> stats;
    // A thread of its own: its spare splice pipes are this case's alone.
    std::thread([&] {
      asio::io_context ioc;
      auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"),
                                   orvane::clock::System());
      ASSERT_TRUE(l);
      const int pipes_before = OpenPipes();
      int ended = 0, read_done = 0;
      runtime::Spawn(
          ioc.get_executor(),
          [&]() -> Task<void> {
            auto pair = co_await TcpRelayEnds(**l);
            auto &a = pair.a, &left = pair.left, &right = pair.right, &b = pair.b;
            if (c.late_reader) {
              // Small socket buffers on the way to the reader, so that the relay's writes fill them.
              const int small = 4096;
              for (auto* conn : {&right, &b}) {
                auto* t = dynamic_cast<TCPConn*>(conn->get());
                ::setsockopt(t->Socket().native_handle(), SOL_SOCKET,
                             conn == &right ? SO_SNDBUF : SO_RCVBUF, &small, sizeof small);
              }
            }
            auto ex = co_await asio::this_coro::executor;
            runtime::Spawn(
                ex,
                [&, left, right]() -> Task<void> {
                  stats = co_await Relay(left, right, orvane::clock::System());
                },
                "relay test");
            // Both ways at once: a writes the case's chunks to b, b the same sizes to a.
            auto writer = [&](ConnPtr from, int seed) -> Task<void> {
              asio::steady_timer pause(co_await asio::this_coro::executor);
              size_t off = 0;
              for (size_t n : c.chunks) {
                co_await WriteStr(from, Pattern(off, n, seed));
                off += n;
                pause.expires_after(std::chrono::milliseconds(2));
                co_await pause.async_wait(asio::use_awaitable);
              }
              co_await CloseWrite(from);
              ++ended;
            };
            auto reader = [&](ConnPtr to, std::string* out, bool* eof) -> Task<void> {
              if (c.late_reader) {
                asio::steady_timer wait(co_await asio::this_coro::executor);
                while (ended < 2) {
                  wait.expires_after(std::chrono::milliseconds(5));
                  co_await wait.async_wait(asio::use_awaitable);
                }
              }
              auto [got, e] = co_await ReadToEnd(to);
              *out = std::move(got);
              *eof = e;
              ++read_done;
            };
            auto w1 = writer(a, 1);
            auto w2 = writer(b, 2);
            runtime::Spawn(ex, std::move(w1), "relay test w1");
            runtime::Spawn(ex, std::move(w2), "relay test w2");
            auto r1 = reader(b, &at_b, &eof_b);
            auto r2 = reader(a, &at_a, &eof_a);
            runtime::Spawn(ex, std::move(r1), "relay test r1");
            runtime::Spawn(ex, std::move(r2), "relay test r2");
            // The writers and readers use this frame's lambdas: it outlives them.
            asio::steady_timer wait(ex);
            while (read_done < 2 || ended < 2) {
              wait.expires_after(std::chrono::milliseconds(5));
              co_await wait.async_wait(asio::use_awaitable);
            }
            pipes = OpenPipes() - pipes_before;
            (void)a->Close();
            (void)b->Close();
          },
          "relay test");
      ioc.run_for(std::chrono::seconds(30));
    }).join();
    EXPECT_TRUE(eof_b);
    EXPECT_TRUE(eof_a);
    EXPECT_EQ(at_b.size(), total);
    EXPECT_EQ(at_a.size(), total);
    EXPECT_TRUE(at_b == Pattern(0, total, 1)) << "a to b: bytes differ";
    EXPECT_TRUE(at_a == Pattern(0, total, 2)) << "b to a: bytes differ";
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->left_to_right, total);
    EXPECT_EQ(stats->right_to_left, total);
    EXPECT_GE(pipes, 0);
    if (c.want_pipe >= 0) {
      EXPECT_EQ(pipes > 0, c.want_pipe == 1) << pipes << " pipe descriptors kept";
    }
  }
}

// A direction whose reader can wait without a buffer holds no copy buffer while it is quiet; the
// other direction here reads through an opaque wrapper and keeps its 32 KiB buffer, so each idle
// relay costs one copy buffer, not two.
TEST(Relay, QuietReadersHoldNoCopyBuffer) {
  constexpr int kRelays = 200;
  asio::io_context ioc;
  auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(l);
  size_t heap_before = 0, heap_idle = 0;
  int exchanged = 0;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        std::vector<ConnPtr> ends;
        auto ex = co_await asio::this_coro::executor;
        // A first relay warms the pools and the coroutine frames up.
        for (int i = 0; i <= kRelays; ++i) {
          if (i == 1) heap_before = mallinfo2().uordblks;
          auto pair = co_await TcpRelayEnds(**l);
          auto &a = pair.a, &right = pair.right, &b = pair.b;
          ConnPtr left = std::make_shared<Opaque>(pair.left);
          asio::co_spawn(
              ex, [left, right]() -> Task<void> { (void)co_await Relay(left, right, orvane::clock::System()); },
              asio::detached);
          co_await WriteStr(a, "ping");
          if (co_await ReadExactly(b, 4) != "ping") co_return;
          co_await WriteStr(b, "pong");
          if (co_await ReadExactly(a, 4) != "pong") co_return;
          ++exchanged;
          ends.push_back(a);
          ends.push_back(b);
        }
        heap_idle = mallinfo2().uordblks;
        for (auto& e : ends) (void)e->Close();
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  ASSERT_EQ(exchanged, kRelays + 1);
  const double per_relay = (double(heap_idle) - double(heap_before)) / kRelays;
  EXPECT_GT(per_relay, 32 * 1024) << "the opaque direction keeps its buffer";
  EXPECT_LT(per_relay, 48 * 1024) << "the waiting direction gave its buffer back";
}

// A source that lends its bytes in pieces of at most `piece`, and checks how the copy uses the
// loans: one at a time, each given back before the next, never more than was lent.
class Lender final : public Conn, public ReadLender {
 public:
  Lender(Executor ex, std::string data, size_t piece)
      : ex_(std::move(ex)), data_(std::move(data)), piece_(piece) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t>) override {
    misuse = "read instead of borrowing";
    co_return Fail("not read this way");
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  NetAddrPtr LocalAddr() const override { return nullptr; }
  NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(TimePoint) override { return Ok(); }
  Status SetWriteDeadline(TimePoint) override { return Ok(); }
  Task<Result<std::span<const uint8_t>>> Borrow(size_t max) override {
    if (lent_) misuse = "a second loan before the first came back";
    if (pos_ == data_.size()) co_return Fail(ErrEOF());
    lent_ = std::min({max, piece_, data_.size() - pos_});
    co_return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data_.data()) + pos_, lent_);
  }
  void Return(size_t n) override {
    if (!lent_) misuse = "returned without a loan";
    if (n > lent_) misuse = "returned more than was lent";
    pos_ += std::min(n, lent_);
    lent_ = 0;
    ++returns;
  }
  bool Outstanding() const { return lent_ != 0; }
  std::string misuse;
  int returns = 0;

 private:
  Executor ex_;
  std::string data_;
  size_t piece_, pos_ = 0, lent_ = 0;
};

// Takes what is written until `limit` bytes, then fails every write.
class Sink final : public Conn {
 public:
  Sink(Executor ex, size_t limit) : ex_(std::move(ex)), limit_(limit) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (got.size() + b.size() > limit_) co_return Fail("broken pipe");
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  NetAddrPtr LocalAddr() const override { return nullptr; }
  NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(TimePoint) override { return Ok(); }
  Status SetWriteDeadline(TimePoint) override { return Ok(); }
  std::string got;

 private:
  Executor ex_;
  size_t limit_;
};

// A lending source is copied from its loans, in order, each loan given back once, also when the
// write of it fails.
TEST(Relay, CopiesALendingReaderFromItsLoans) {
  struct Case {
    const char* name;
    size_t size, piece, sink_limit;
    bool fails;
  } cases[] = {{"one loan", 1000, 1 << 20, SIZE_MAX, false},
               {"many small loans", 100000, 777, SIZE_MAX, false},
               {"loans larger than the copy takes at once", 3 << 20, 4 << 20, SIZE_MAX, false},
               {"the destination fails mid-way", 100000, 1000, 50500, true},
               {"nothing to copy", 0, 1000, SIZE_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 1000);
    auto src = std::make_shared<Lender>(ioc.get_executor(), data, c.piece);
    auto dst = std::make_shared<Sink>(ioc.get_executor(), c.sink_limit);
    std::optional<CopyResult> res;
    runtime::Spawn(ioc.get_executor(), [&]() -> Task<void> { res = co_await Copy(dst, src); },
                   "relay test copy");
    ioc.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(res);
    EXPECT_EQ(src->misuse, "");
    EXPECT_FALSE(src->Outstanding()) << "a loan was not given back";
    if (c.fails) {
      EXPECT_TRUE(res->err) << "the write failure was not reported";
      EXPECT_EQ(dst->got, data.substr(0, dst->got.size()));
      EXPECT_EQ(res->n, dst->got.size());
    } else {
      EXPECT_FALSE(res->err) << res->err.Text();
      EXPECT_EQ(dst->got.size(), data.size());
      EXPECT_TRUE(dst->got == data) << "bytes differ";
      EXPECT_EQ(res->n, data.size());
    }
  }
}

// A wrapper that adds nothing but counts what a relay reports moving past it.
class Counting final : public ForwardingConn, public ByteCounter {
 public:
  using ForwardingConn::ForwardingConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(uint64_t n) override { read += n; }
  void CountWritten(uint64_t n) override { written += n; }
  uint64_t read = 0, written = 0;
};

// A connection with copy loops of its own: they move bytes in pieces of at most 7 bytes, tell
// the observer, and record that they ran.
class Pumping final : public ForwardingConn, public WriterTo, public ReaderFrom {
 public:
  using ForwardingConn::ForwardingConn;
  Task<CopyResult> WriteTo(Conn& dst, CopyObserver* obs) override {
    wrote_to = true;
    co_return co_await Pump(*next_, dst, obs);
  }
  Task<CopyResult> ReadFrom(Conn& src, CopyObserver* obs) override {
    read_from = true;
    co_return co_await Pump(src, *next_, obs);
  }
  bool wrote_to = false, read_from = false;

 private:
  static Task<CopyResult> Pump(Conn& src, Conn& dst, CopyObserver* obs) {
    uint8_t b[7];
    uint64_t total = 0;
    for (;;) {
      auto n = co_await src.Read(b);
      if (!n) co_return CopyResult{total, Is(n.error(), ErrEOF()) ? Error{} : n.error()};
      obs->Read(*n);
      auto w = co_await dst.Write(std::span<const uint8_t>(b, *n));
      if (!w) co_return CopyResult{total, w.error()};
      obs->Written(*n);
      total += *n;
    }
  }
};

// A copy hands itself to the source's loop when it has one, else to the destination's; the
// wrappers looked through still count every byte both ways.
TEST(Copy, UsesTheConnectionsOwnCopyLoops) {
  struct Case {
    bool src_writer, dst_reader;
    const char* ran;  // "src", "dst" or "none"
  };
  const Case cases[] = {
      {false, false, "none"}, {true, false, "src"}, {false, true, "dst"}, {true, true, "src"}};
  for (const auto& c : cases) {
    asio::io_context ioc;
    bool done = false;
    runtime::Spawn(
        ioc.get_executor(),
        [&]() -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          auto [in_w, in_r] = Pipe(ex, orvane::clock::System());
          auto [out_w, out_r] = Pipe(ex, orvane::clock::System());
          auto src_pump = std::make_shared<Pumping>(in_r);
          auto dst_pump = std::make_shared<Pumping>(out_w);
          ConnPtr src_inner = src_pump, dst_inner = dst_pump;
          // A pump that lacks an interface is reached through a layer that hides it.
          if (!c.src_writer) src_inner = std::make_shared<Opaque>(in_r);
          if (!c.dst_reader) dst_inner = std::make_shared<Opaque>(out_w);
          auto src = std::make_shared<Counting>(src_inner);
          auto dst = std::make_shared<Counting>(dst_inner);
          const std::string msg = "twenty-nine bytes to be moved";
          co_await WriteStr(in_w, msg);
          (void)in_w->Close();
          auto res = co_await Copy(dst, src);
          (void)out_w->Close();
          EXPECT_FALSE(res.err) << res.err.Text();
          EXPECT_EQ(res.n, msg.size());
          EXPECT_EQ(co_await ReadAll(out_r), msg);
          EXPECT_EQ(src->read, msg.size());
          EXPECT_EQ(dst->written, msg.size());
          EXPECT_EQ(src_pump->wrote_to, std::string(c.ran) == "src") << c.ran;
          EXPECT_EQ(dst_pump->read_from, std::string(c.ran) == "dst") << c.ran;
          done = true;
        },
        "relay test");
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
  }
}

TEST(Relay, ContextCancelClosesBoth) {
  asio::io_context ioc;
  auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(l);
  std::optional<Status> result;
  std::string at_a;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto pair = co_await TcpRelayEnds(**l);
        auto &a = pair.a, &left = pair.left, &right = pair.right, &b = pair.b;
        auto ctx_cancel = context::WithCancel(context::Background());
        auto& ctx = std::get<0>(ctx_cancel);
        auto& cancel = std::get<1>(ctx_cancel);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&, ctx, left, right]() -> Task<void> {
          result = co_await RelayContext(ctx, left, right);
        }, asio::detached);
        co_await WriteStr(a, "mid");
        std::vector<uint8_t> buf(16);
        (void)co_await b->Read(buf);
        cancel();
        at_a = co_await ReadAll(a);  // ends once the relay closed its side
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), context::Canceled());
  EXPECT_EQ(at_a, "");
}

}  // namespace
}  // namespace orvane::net::wrap
