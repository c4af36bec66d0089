// The Sudoku obfuscation readers decode a peer's bytes before anything about the peer is known:
// the hint-group stream (Conn) and the packed downlink (PackedConn) under the three layouts.
// Checks: decoding ends without a crash or hang; raw input never yields more bytes than its hint
// bytes can carry; bytes encoded by our own writers come back exactly whatever the cut points.
//
// Input: a mode byte (bit 0: packed, bit 1: encode the rest first, bits 2-3: table), a read-size
// byte, a cut-size byte, then the payload (raw wire, or data to encode).
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/runtime/runtime.h"
#include "transport/sudoku/obfs/sudoku/conn.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

using namespace orvane;
using namespace orvane::transport::sudoku;
using net::Task;

namespace {

obfs::TablePtr TableFor(int i) {
  static const obfs::TablePtr tables[4] = {
      *obfs::NewTableWithCustom("fuzz key", "prefer_entropy", ""),
      *obfs::NewTableWithCustom("fuzz key", "prefer_ascii", ""),
      *obfs::NewTableWithCustom("fuzz key", "prefer_entropy", "xpxvvpvv"),
      *obfs::NewTableWithCustom("fuzz key", "up_ascii_down_entropy", "vxpvxvvp"),
  };
  return tables[i & 3];
}

Task<void> Run(bool packed, bool encode, obfs::TablePtr t, size_t read_size, size_t cut,
               std::vector<uint8_t> payload) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<uint8_t> wire = payload;
  if (encode) {
    auto sink = std::make_shared<testing::ChunkConn>(ex);
    std::shared_ptr<net::Conn> w;
    if (packed) {
      w = std::make_shared<obfs::PackedConn>(sink, t, 0, 60);
    } else {
      w = std::make_shared<obfs::Conn>(sink, t, 0, 60, false);
    }
    // Writes of varying sizes taken from the payload itself.
    size_t at = 0;
    while (at < payload.size()) {
      const size_t n = std::min(payload.size() - at, size_t{1} + payload[at] % 97);
      if (!(co_await w->Write(std::span<const uint8_t>(payload).subspan(at, n)))) std::abort();
      at += n;
    }
    if (packed && !(co_await static_cast<obfs::PackedConn&>(*w).Flush())) std::abort();
    wire = sink->AllWritten();
  }
  auto src = std::make_shared<testing::ChunkConn>(ex);
  for (size_t at = 0; at < wire.size(); at += cut) {
    const size_t n = std::min(cut, wire.size() - at);
    src->Feed(std::vector<uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                   wire.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  std::shared_ptr<net::Conn> r;
  if (packed) {
    r = std::make_shared<obfs::PackedConn>(src, t, 0, 0);
  } else {
    r = std::make_shared<obfs::Conn>(src, t, 0, 0, false);
  }
  std::vector<uint8_t> got, buf(read_size);
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  size_t hints = 0;
  for (uint8_t b : wire) hints += t->layout().IsHint(b) ? 1 : 0;
  const size_t most = packed ? hints * 6 / 8 : hints / 4;
  if (got.size() > most) std::abort();
  if (encode && got != payload) std::abort();
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool packed = data[0] & 1, encode = data[0] & 2;
  auto t = TableFor(data[0] >> 2);
  if (packed) t = t->OppositeDirection();
  const size_t read_size = 1 + data[1] % 64 * (data[1] >= 128 ? 300 : 1);
  const size_t cut = 1 + data[2];
  std::vector<uint8_t> payload(data + 3, data + size);
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(),
                         Mark(Run(packed, encode, t, read_size, cut, std::move(payload)), &done),
                         "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
