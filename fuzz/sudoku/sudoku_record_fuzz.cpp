// The Sudoku record layer reads a peer's records: a length, the epoch and sequence number in clear
// and the AEAD output. Random bytes rarely pass a tag, so besides raw input the target can seal
// chunks with the real writer (at a chosen epoch and sequence number) and damage the wire at
// chosen offsets. Checks: reading ends without a crash or hang; the reader hands out only a prefix
// of what was sealed (damage is never delivered as data); undamaged input comes back exactly.
//
// Input: a mode byte (bit 0: sealed, bit 1: aes-128-gcm else chacha20-poly1305, bit 2: cut at the
// last damage), a read-size byte, then
//  - raw mode: the wire;
//  - sealed mode: a damage count n, n damages (offset, 2 bytes; xor value, 1 byte), then chunks
//    (a length byte and the bytes).
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/runtime/runtime.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

using namespace orvane;
using namespace orvane::transport::sudoku;
namespace sudoku = orvane::transport::sudoku;
using net::Task;

namespace {

const std::vector<uint8_t> kSend(32, 0x11), kRecv(32, 0x22);

struct Damage {
  size_t at;
  uint8_t x;
};

Task<void> Run(bool sealed, std::string method, bool cut, size_t read_size,
               std::span<const uint8_t> rest) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<uint8_t> wire, plain;
  if (!sealed) {
    wire.assign(rest.begin(), rest.end());
  } else {
    std::vector<Damage> damages;
    const size_t n = rest.empty() ? 0 : rest[0] & 0x1f;
    if (!rest.empty()) rest = rest.subspan(1);
    for (size_t i = 0; i < n && rest.size() >= 3; ++i) {
      damages.push_back({size_t{rest[0]} << 8 | rest[1], rest[2]});
      rest = rest.subspan(3);
    }
    auto sink = std::make_shared<testing::ChunkConn>(ex);
    auto w = sudoku::crypto::RecordConn::New(sink, method, kSend, kRecv);
    if (!w) std::abort();
    if (rest.size() >= 2) (*w)->SetSendPositionForTest(0xFFFFFFF0u + rest[0] % 32, ~uint64_t{0} - rest[1] % 3);
    while (!rest.empty()) {
      size_t len = rest[0];
      if (len >= 250) len = (len - 249) * 30000;  // now and then more than one record
      rest = rest.subspan(1);
      std::vector<uint8_t> chunk(len);
      for (size_t i = 0; i < len; ++i) chunk[i] = i < rest.size() ? rest[i] : static_cast<uint8_t>(i);
      rest = rest.subspan(std::min(len, rest.size()));
      if (!(co_await (*w)->Write(chunk))) std::abort();
      plain.insert(plain.end(), chunk.begin(), chunk.end());
    }
    wire = sink->AllWritten();
    for (const auto& d : damages) {
      if (d.at < wire.size()) wire[d.at] ^= d.x;
    }
    if (cut && !damages.empty() && damages.back().at < wire.size()) wire.resize(damages.back().at);
  }
  auto src = std::make_shared<testing::ChunkConn>(ex);
  src->Feed(wire);
  auto r = sudoku::crypto::RecordConn::New(src, method, kRecv, kSend);
  if (!r) std::abort();
  std::vector<uint8_t> got, buf(read_size);
  for (;;) {
    auto n = co_await (*r)->Read(buf);
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got.size() > wire.size()) std::abort();
  if (sealed) {
    if (got.size() > plain.size() || !std::equal(got.begin(), got.end(), plain.begin())) std::abort();
  }
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool sealed = data[0] & 1;
  const std::string method = (data[0] & 2) ? "aes-128-gcm" : "chacha20-poly1305";
  const bool cut = data[0] & 4;
  const size_t read_size = 1 + data[1] % 64 * (data[1] >= 128 ? 1000 : 1);
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(
      io.get_executor(),
      Mark(Run(sealed, method, cut, read_size, std::span<const uint8_t>(data + 2, size - 2)), &done),
      "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
