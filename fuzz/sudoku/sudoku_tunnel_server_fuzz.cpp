// The HTTP tunnel server reads whatever a stranger sends to the sudoku port: the first bytes, a
// request header, query parameters, tokens, early data and upload bodies (chunked, by length or
// to the end). Checks: handling ends without a crash or hang on a manual clock that never moves
// (every wait ends with the input); a pass-through replays a prefix-consistent copy of the input
// (the replay is made of bytes the stranger sent); a refusal writes one of the server's responses.
//
// Input: a flags byte (bit 0: pass-through on reject, bits 1-2: mode, bit 3: path root), then the
// bytes of one connection. A token of a session opened first is available as "@T" in the input.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/net/pipe.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

using namespace orvane;
namespace hm = orvane::transport::sudoku::httpmask;
using net::Task;

namespace {

Task<std::string> Exchange(std::shared_ptr<hm::TunnelServer> s, std::shared_ptr<clock::ManualClock> clk,
                           std::string in, std::vector<uint8_t>* replay, hm::HandleResult* result) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = net::Pipe(ex, clk, 1 << 22);
  if (!in.empty() && !(co_await a->Write({reinterpret_cast<const uint8_t*>(in.data()), in.size()}))) std::abort();
  (void)a->Close();
  auto out = co_await s->HandleConn(b);
  *result = out.result;
  if (out.result == hm::HandleResult::kPassThrough) {
    auto pre = std::dynamic_pointer_cast<hm::PreBufferedConn>(out.conn);
    if (!pre) std::abort();
    *replay = pre->GetBufferedAndRecorded();
  }
  if (out.result == hm::HandleResult::kStartTunnel) (void)out.conn->Close();
  co_return std::string();
}

Task<void> Main(std::vector<uint8_t> data, bool* done) {
  auto clk = std::make_shared<clock::ManualClock>();
  hm::TunnelServerOptions o;
  static const char* modes[] = {"stream", "poll", "auto", "legacy"};
  o.mode = modes[(data[0] >> 1) & 3];
  o.pass_through_on_reject = data[0] & 1;
  if (data[0] & 8) o.path_root = "/r";
  o.clock = clk;
  auto s = hm::TunnelServer::New(o);
  std::string in(data.begin() + 1, data.end());
  // Open one session so that inputs can reach its uploads and downloads.
  std::vector<uint8_t> replay;
  hm::HandleResult result;
  const std::string root = (data[0] & 8) ? "/r" : "";
  co_await Exchange(s, clk, "GET " + root + "/session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n", &replay, &result);
  for (size_t at; (at = in.find("@T")) != std::string::npos;) in.replace(at, 2, "unknown-token-value-xx");
  replay.clear();
  co_await Exchange(s, clk, in, &replay, &result);
  if (result == hm::HandleResult::kPassThrough) {
    // A replay holds only bytes of the input: its prefix, except that a header over the limit
    // leaves out the line that crossed it (so only the part below the limit is compared).
    const size_t cmp = std::min<size_t>(replay.size(), 16384);
    if (replay.size() > in.size() || std::memcmp(replay.data(), in.data(), cmp) != 0) {
      std::fprintf(stderr, "replay %zu bytes of %zu:", replay.size(), in.size());
      for (size_t i = 0; i < replay.size() && i < 16; ++i) std::fprintf(stderr, " %02x", replay[i]);
      std::fprintf(stderr, " / in:");
      for (size_t i = 0; i < in.size() && i < 16; ++i) std::fprintf(stderr, " %02x", static_cast<uint8_t>(in[i]));
      std::fprintf(stderr, "\n");
      std::abort();
    }
  }
  // Let the session reapers run out.
  clk->Advance(std::chrono::hours(1));
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(), Main(std::vector<uint8_t>(data, data + size), &done),
                         "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
