// The h2mux carrier's client reading a hostile HTTP/2 server: the input's first byte says how
// many streams our side opens (1 to 4) and how much each read takes, the rest is the server's
// bytes. Whatever arrives: the carrier ends once those bytes are used up (nothing hangs), no task
// faults, and our streams never read more than the server sent.
#include "session_fuzz.h"
#include "transport/mux/h2mux.h"

namespace {

using namespace orvane;
using net::Task;

Task<void> UseStream(std::shared_ptr<transport::mux::H2Session> s, size_t read_size,
                     uint64_t* got) {
  auto c = co_await s->Open();
  if (!c) co_return;
  const std::array<uint8_t, 5> hello = {'h', 'e', 'l', 'l', 'o'};
  (void)co_await (*c)->Write(hello);
  co_await net::wrap::CloseWrite(*c);
  std::vector<uint8_t> b(read_size);
  for (;;) {
    auto r = co_await (*c)->Read(b);
    if (!r) break;
    if (*r == 0 || *r > b.size()) std::abort();
    *got += *r;
  }
  (void)(*c)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int streams = 1 + (data[0] & 3);
  const size_t read_size = 1 + (data[0] >> 2) * 97;
  std::span<const uint8_t> script(data + 1, size - 1);
  const uint64_t faults = runtime::FaultCount();
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto session =
      transport::mux::H2Session::New(std::make_shared<muxfuzz::ScriptedConn>(ex, script), orvane::clock::System());
  uint64_t got = 0;
  for (int i = 0; i < streams; ++i) runtime::Spawn(ex, UseStream(session, read_size, &got));
  io.run();
  if (!session->IsClosed()) std::abort();  // the server's end must end the carrier
  if (runtime::FaultCount() != faults) std::abort();
  if (got > script.size()) std::abort();
  return 0;
}
