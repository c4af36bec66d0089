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

#include "common/net/tcp.h"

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
      asio::co_spawn(
          ioc,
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
            asio::co_spawn(
                ex,
                [&, left, right]() -> Task<void> {
                  stats = co_await Relay(left, right, orvane::clock::System());
                },
                asio::detached);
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
            asio::co_spawn(ex, std::move(w1), asio::detached);
            asio::co_spawn(ex, std::move(w2), asio::detached);
            auto r1 = reader(b, &at_b, &eof_b);
            auto r2 = reader(a, &at_a, &eof_a);
            asio::co_spawn(ex, std::move(r1), asio::detached);
            asio::co_spawn(ex, std::move(r2), asio::detached);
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
          asio::detached);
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
