// An AnyTLS session reads the peer's frames before anything checks them. The input is what the
// peer sends on the carrier; the session runs in server role (bit 0 of the mode byte clear) or in
// client role with one stream open (set); every stream the session hands out is read to its end.
// Checks: the session ends once the carrier does (no hang, no crash), no stream hands out more
// than the peer sent, and the session never holds more than its buffer limit unread.
//
// Input: a mode byte, then the bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/anytls/session.h"

using namespace orvane;
using net::Task;
namespace at = transport::anytls;

namespace {

constexpr size_t kSessionBuffer = 256 * 1024;

Task<void> Drain(at::StreamPtr s, size_t& total) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    total += *n;
  }
  (void)s->Close();
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  std::vector<uint8_t> wire(data + 1, data + size);
  fuzzing::FuzzIo io;
  auto ex = io.get_executor();
  auto clock = std::make_shared<clock::ManualClock>();
  auto [a, b] = net::Pipe(ex, clock, 1 << 16);
  size_t total = 0;
  bool ended = false;
  auto padding = std::make_shared<at::PaddingHolder>();
  at::UpdatePaddingScheme(at::DefaultPaddingScheme(), *padding);
  // A client serves no streams of the peer (as in the engine); a server drains each.
  std::function<Task<void>(at::StreamPtr)> on_new_stream;
  if (!client) {
    on_new_stream = [&total](at::StreamPtr s) -> Task<void> { co_await Drain(s, total); };
  }
  auto sess = at::Session::New(
      b, {.client = client,
          .padding = padding,
          .clock = clock,
          .on_new_stream = std::move(on_new_stream),
          .stream_buffer = 64 * 1024,
          .session_buffer = kSessionBuffer});
  // The peer: sends the input and reads whatever the session writes.
  runtime::Spawn(ex, [&, a = a]() -> Task<void> {
    if (!wire.empty()) (void)co_await a->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(ex, [a = a]() -> Task<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      if (!co_await a->Read(buf)) break;
    }
  });
  if (client) {
    sess->Run();
    runtime::Spawn(ex, [&, sess]() -> Task<void> {
      auto s = co_await sess->OpenStream();
      if (!s) co_return;
      const uint8_t hello[] = {1, 127, 0, 0, 1, 0, 80};
      (void)co_await (*s)->Write(hello);
      co_await Drain(*s, total);
    });
    runtime::Spawn(ex, [&, sess]() -> Task<void> {
      // The client's loop runs on its own; wait for the session to end.
      for (int i = 0; i < 1000000 && !sess->IsClosed(); ++i) {
        if (sess->Buffered() > kSessionBuffer) std::abort();
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
      ended = sess->IsClosed();
    });
  } else {
    runtime::Spawn(ex, [&, sess]() -> Task<void> {
      co_await sess->Serve();
      ended = true;
    });
  }
  io.run();
  if (!ended || total > wire.size()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
