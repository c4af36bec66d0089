/*
 * Runs ReadFull and WriteAll over an in-memory pipe: first a table of streams that end before,
 * inside or after the wanted bytes, then a whole write followed by one to a closed peer.
 */
#include "common/net/io.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"

namespace orvane::net {
namespace {

using nettest::AsBytes;
using nettest::RunCo;

// ReadFull over a stream that carries `sent` and then ends: what it reads into `want` bytes and
// the error it reports.
TEST(ReadFull, EndOfStreamBeforeAndInsideTheBuffer) {
  struct Case {
    std::string name, sent;
    size_t want;
    PartialEOF partial;
    std::string err;  // empty: success
  } cases[] = {
      {"whole", "abcdef", 4, PartialEOF::kUnexpected, ""},
      {"exact", "abcd", 4, PartialEOF::kUnexpected, ""},
      {"ends before the first byte", "", 4, PartialEOF::kUnexpected, "EOF"},
      {"ends inside", "ab", 4, PartialEOF::kUnexpected, "unexpected EOF"},
      {"ends inside, as is", "ab", 4, PartialEOF::kAsIs, "EOF"},
      {"ends before the first byte, as is", "", 4, PartialEOF::kAsIs, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      // Two-byte buffer: the reader has to come back for the rest.
      auto pipe = Pipe(co_await asio::this_coro::executor, clock::System(), 2);
      auto a = pipe.first, b = pipe.second;
      std::vector<uint8_t> got(tc.want);
      auto ex = co_await asio::this_coro::executor;
      // The writer needs its own coroutine: the pipe holds 2 bytes, so awaiting a 4-byte WriteAll
      // here would wait for a reader that has not started. Its Close after the last byte gives
      // ReadFull the end of stream.
      asio::co_spawn(
          ex,
          [&, a = a]() -> Task<void> {
            (void)co_await WriteAll(*a, tc.sent);
            (void)a->Close();
          },
          asio::detached);
      auto s = co_await ReadFull(*b, got, tc.partial);
      if (tc.err.empty()) {
        EXPECT_TRUE(s) << s.error().Text();
        // In the "whole" case 6 bytes are sent and 4 wanted, so the comparison is with "abcd".
        EXPECT_EQ(std::string(got.begin(), got.end()), tc.sent.substr(0, tc.want));
      } else {
        CO_ASSERT(!s);
        EXPECT_EQ(s.error().Text(), tc.err);
        EXPECT_TRUE(Is(s.error(), tc.err == "EOF" ? ErrEOF() : ErrUnexpectedEOF()));
      }
      (void)b->Close();
    });
  }
}

TEST(WriteAll, WritesEverythingAndReportsAClosedPeer) {
  RunCo([&]() -> Task<void> {
    auto pipe = Pipe(co_await asio::this_coro::executor, clock::System());
    auto a = pipe.first, b = pipe.second;
    // Nobody reads yet, so this returns only if the pipe's default buffer takes all 11 bytes.
    CO_ASSERT(co_await WriteAll(*a, AsBytes("hello world")));
    std::vector<uint8_t> got(11);
    CO_ASSERT(co_await ReadFull(*b, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello world");
    (void)b->Close();
    // The buffer was emptied above, so this byte must fail because b is closed, not for lack of
    // room.
    auto s = co_await WriteAll(*a, AsBytes("x"));
    EXPECT_FALSE(s);
    (void)a->Close();
  });
}

}  // namespace
}  // namespace orvane::net
