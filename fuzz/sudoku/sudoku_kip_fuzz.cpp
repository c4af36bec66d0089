// The KIP reader and the messages it carries, as a server reads them from a client: framed
// messages (magic, type, length, payload), the hellos, the session messages with their addresses,
// and UDP-over-TCP frames. Checks: nothing crashes or hangs; a message read back is the frame's
// payload exactly; a decoded client hello encodes back to the bytes it came from; a decoded
// address encodes back to an address that decodes to the same text.
//
// Input: a read-size byte, then the stream.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <vector>

#include "common/runtime/runtime.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"
#include "transport/sudoku/protocol.h"
#include "transport/sudoku/uot.h"

using namespace orvane;
using namespace orvane::transport::sudoku;
using net::Task;

namespace {

void CheckAddress(std::span<const uint8_t> b) {
  size_t used = 0;
  auto a = DecodeAddress(b, &used);
  if (!a) return;
  if (used > b.size()) std::abort();
  auto again = EncodeAddress(*a);
  if (!again) return;  // a name with a colon or a bracket does not split again
  auto back = DecodeAddress(*again, nullptr);
  if (!back || *back != *a) std::abort();
}

Task<void> Run(size_t piece, std::span<const uint8_t> in) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto src = std::make_shared<transport::sudoku::testing::ChunkConn>(ex);
  for (size_t i = 0; i < in.size(); i += piece) {
    src->Feed(std::vector<uint8_t>(in.begin() + i, in.begin() + std::min(in.size(), i + piece)));
  }
  for (int k = 0; k < 64; ++k) {
    auto m = co_await ReadKIPMessage(src.get());
    if (!m) break;
    if (m->payload.size() > kKIPMaxPayload) std::abort();
    if (auto h = DecodeKIPClientHelloPayload(m->payload)) {
      auto enc = h->EncodePayload();
      const size_t n = h->has_table_hint ? 72 : 68;
      if (enc.size() != n || !std::equal(enc.begin(), enc.end(), m->payload.begin())) std::abort();
    }
    if (auto h = DecodeKIPServerHelloPayload(m->payload)) {
      auto enc = h->EncodePayload();
      if (enc != m->payload) std::abort();
    }
    CheckAddress(m->payload);
  }
  // The same bytes as a session read and as UDP-over-TCP frames.
  auto s2 = std::make_shared<transport::sudoku::testing::ChunkConn>(ex);
  s2->Feed(std::vector<uint8_t>(in.begin(), in.end()));
  (void)co_await ReadServerSession(s2, "");
  auto s3 = std::make_shared<transport::sudoku::testing::ChunkConn>(ex);
  s3->Feed(std::vector<uint8_t>(in.begin(), in.end()));
  for (int k = 0; k < 64; ++k) {
    auto d = co_await ReadDatagram(*s3);
    if (!d) break;
  }
  auto s4 = std::make_shared<transport::sudoku::testing::ChunkConn>(ex);
  s4->Feed(std::vector<uint8_t>(in.begin(), in.end()));
  UoTPacketConn pc(s4, true);
  std::vector<uint8_t> buf(piece * 8);
  for (int k = 0; k < 64; ++k) {
    auto r = co_await pc.ReadFrom(buf);
    if (!r && r.error().Text() != "short buffer") break;
    if (r && r->n > buf.size()) std::abort();
  }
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
