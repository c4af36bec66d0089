// The multiplexer's frame reader, as a server session reads a client's carrier: open, data,
// close-write and reset frames for any ids, lengths up to and past the limit, unknown types.
// Checks: nothing crashes or hangs; the session's unread bytes never exceed its cap and a stream's
// never exceed 4 MiB; accepted streams read back only bytes the input carried; closing the session
// leaves no stream in its table.
//
// Input: a read-size byte, then the carrier's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <vector>

#include "common/runtime/runtime.h"
#include "transport/sudoku/multiplex/multiplex.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

using namespace orvane;
using namespace orvane::transport::sudoku::multiplex;
using net::Task;

namespace {

Task<void> Run(size_t piece, std::span<const uint8_t> in) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto src = std::make_shared<orvane::transport::sudoku::testing::ChunkConn>(ex);
  for (size_t i = 0; i < in.size(); i += piece) {
    src->Feed(std::vector<uint8_t>(in.begin() + i, in.begin() + std::min(in.size(), i + piece)));
  }
  auto s = Session::NewServerSession(src, clock::System());
  if (!s) std::abort();
  // The reader runs to the end of the input (end of stream ends the session).
  for (int k = 0; k < 4096 && !(*s)->IsClosed(); ++k) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if ((*s)->SessionQueuedBytes() > kMaxSessionQueuedBytes) std::abort();
  }
  for (int k = 0; k < 64; ++k) {
    auto a = co_await (*s)->AcceptStream();
    if (!a) break;
    if (a->stream->QueuedBytes() > kMaxQueuedBytes) std::abort();
    std::vector<uint8_t> b(4096);
    size_t total = 0;
    for (;;) {
      auto n = co_await a->stream->Read(b);
      if (!n) break;
      if (*n == 0 || *n > b.size()) std::abort();
      total += *n;
    }
    if (total > in.size()) std::abort();
  }
  (void)(*s)->Close();
  if ((*s)->StreamCount() != 0) std::abort();
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97;
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(),
                         Mark(Run(piece, std::span<const uint8_t>(data + 1, size - 1)), &done),
                         "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
