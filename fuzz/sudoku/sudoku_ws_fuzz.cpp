// The frame reader of the HTTP tunnel's WebSocket form, fed a peer's bytes in pieces of a chosen
// size, on the client side and on the server side. Checks: nothing crashes or hangs; a read never
// reports more bytes than the buffer holds; every write the reader makes (pongs, the close answer)
// is one whole frame of a control code; reading ends (error or end of stream) once the input is
// used up.
//
// Input: a piece-size byte (its low bit picks the side), then the peer's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <vector>

#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/obfs/httpmask/ws.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

using namespace orvane;
using namespace orvane::transport::sudoku;
using net::Task;

namespace {

Task<void> Run(uint8_t flags, std::span<const uint8_t> in) {
  const size_t piece = 1 + (flags >> 1) % 64;
  const bool client = flags & 1;
  auto ex = co_await boost::asio::this_coro::executor;
  auto src = std::make_shared<testing::ChunkConn>(ex);
  for (size_t i = 0; i < in.size(); i += piece) {
    src->Feed(std::vector<uint8_t>(in.begin() + i, in.begin() + std::min(in.size(), i + piece)));
  }
  auto c = std::make_shared<httpmask::WSStreamConn>(src, client, clock::System());
  std::vector<uint8_t> buf(1 + flags % 200);
  bool ended = false;
  for (size_t k = 0; k < in.size() + 2; ++k) {
    auto r = co_await c->Read(buf);
    if (!r) {
      ended = true;
      break;
    }
    if (*r > buf.size()) std::abort();
  }
  if (!ended) std::abort();
  for (const auto& w : src->writes) {
    if (w.size() < 2 || (w[0] & 0x80) == 0 || (w[0] & 0x08) == 0) std::abort();
    const size_t len = w[1] & 0x7f;
    if (len > 125 || w.size() != 2 + (client ? 4 : 0) + len) std::abort();
    if (((w[1] & 0x80) != 0) != client) std::abort();
  }
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(), Mark(Run(data[0], std::span<const uint8_t>(data + 1, size - 1)), &done),
                         "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
